#include "services/image_refs.hpp"

#include <array>
#include <unordered_set>

namespace tamsel::services {

namespace {

constexpr std::string_view prefix = "/img/";
constexpr std::array<std::string_view, 4> extensions{"png", "jpg", "gif", "webp"};

bool nameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Length of the reference starting right after "/img/" at `start`, or 0. The
// name cannot contain a dot, so its run of name characters must end at the dot.
std::size_t matchAt(std::string_view body, std::size_t start) {
    std::size_t i = start;
    while (i < body.size() && nameChar(body[i])) ++i;
    if (i == start || i >= body.size() || body[i] != '.') return 0;
    auto rest = body.substr(i + 1);
    for (auto ext : extensions)
        if (rest.starts_with(ext)) return i + 1 + ext.size() - start;
    return 0;
}

}  // namespace

std::vector<std::string> imageRefs(std::string_view body) {
    std::vector<std::string> names;
    // Names already taken, so that each is kept once at the cost of one hash
    // look-up: a search of the list would grow with the square of its length.
    std::unordered_set<std::string_view> seen;
    std::size_t pos = 0;
    while ((pos = body.find(prefix, pos)) != std::string_view::npos) {
        std::size_t start = pos + prefix.size();
        std::size_t len = matchAt(body, start);
        if (len == 0) {
            ++pos;
            continue;
        }
        auto name = body.substr(start, len);
        if (seen.insert(name).second) names.emplace_back(name);
        pos = start + len;
    }
    return names;
}

}  // namespace tamsel::services
