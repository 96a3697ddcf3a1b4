// The sanitiser's one-pass reader against its tree reader: whatever input the
// one-pass reader accepts, it must write exactly what the tree reader writes,
// and SanitizeHTML must always answer what the tree reader answers. The first
// byte chooses the input: odd, the rest is Markdown and the HTML is what the
// chapter converter makes of it (the shape the sanitiser sees in practice);
// even, the rest is HTML as it stands.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/markdown/pipeline.hpp"
#include "web/sanitize.hpp"
#include "web/sanitize_readers.hpp"

namespace {

[[noreturn]] void differ(std::string_view what, std::string_view html, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%.*s\ninput:\n%.*s\none-pass / combined:\n%.*s\ntree:\n%.*s\n", int(what.size()), what.data(),
                 int(html.size()), html.data(), int(a.size()), a.data(), int(b.size()), b.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    namespace md = tamsel::web::markdown;
    std::string html(rest);
    if (data[0] & 1) {
        auto stages = md::renderStages(rest);
        if (!stages) return 0;
        html = std::move(stages->converted);
    }

    namespace s = tamsel::web::sanitize;
    const std::string tree = s::sanitizeTree(html);
    if (auto fast = s::sanitizeStream(html); fast && *fast != tree)
        differ("one-pass reader differs", html, *fast, tree);
    if (auto combined = tamsel::web::SanitizeHTML(html).str(); combined != tree)
        differ("SanitizeHTML differs", html, combined, tree);
    return 0;
}
