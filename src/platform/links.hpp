#pragma once
// Links to the system's own pages and operations. An id that goes into a path
// segment or a query value is escaped by escapeID, so that a subject of the
// identity provider holding '/', '?', '#', '%', a space or any other byte
// reaches the handler as exactly the stored text.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel::platform {

// `id` with every byte but A-Z a-z 0-9 - . _ ~ written as %XX. An id made of
// dots only ("." or "..") has its dots escaped as well, since a path segment
// of dots would be cleaned away before routing.
std::string escapeID(std::string_view id);

namespace detail {

// Route text written by the caller as a string literal goes in as it is.
template <std::size_t N>
void appendLinkPart(std::string& out, const char (&route)[N]) {
    out.append(route, N - 1);
}
inline void appendLinkPart(std::string& out, std::string_view id) { out += escapeID(id); }
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) void appendLinkPart(std::string& out, I id) {
    out += std::to_string(id);
}

}  // namespace detail

// A link from route text and ids: string literals are route text, everything
// else is an id. linkPath("/admin/users/", user.ID, "/edit") escapes the user
// id; linkPath("/lessons/", 5, "/chapters/", 7) is "/lessons/5/chapters/7".
template <class... Parts>
std::string linkPath(const Parts&... parts) {
    std::string out;
    (detail::appendLinkPart(out, parts), ...);
    return out;
}

}  // namespace tamsel::platform
