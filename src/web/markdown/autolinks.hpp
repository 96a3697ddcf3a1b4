#pragma once
// Bare addresses in text drawn as links, as cmark-gfm's autolink extension
// (GitHub's renderer) finds them: "www." names, http(s):// and ftp:// URLs,
// e-mail addresses (the rules: autolinks.cpp). md4c 0.4.8 can
// find them too, in time that grows with the square of a paragraph, so the
// converter looks for them here in md4c's text instead.

#include <cstddef>
#include <string_view>
#include <vector>

namespace tamsel::web::markdown {

struct autolink {
    // url: the address is the text as written ("https://…", "mailto:a@b.org").
    enum class kind : unsigned char { www, url, email };
    std::size_t begin = 0, end = 0;  // the link's text, in the text searched
    kind what = kind::url;

    // What goes before the link's text to make its address.
    [[nodiscard]] std::string_view scheme() const {
        return what == kind::www ? "http://" : what == kind::email ? "mailto:" : "";
    }
    bool operator==(const autolink&) const = default;
};

// The autolinks of `text`, one stretch of inline text as written, without
// markup in it, left to right and apart. `before` is the character that comes
// before the text, or '\n' where the text starts a line or a block: a "www."
// name starts a line, or follows a space or one of "*_~(".
std::vector<autolink> findAutolinks(std::string_view text, char before);

}  // namespace tamsel::web::markdown
