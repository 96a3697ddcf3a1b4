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

// The "www." names and URLs of `text`, one stretch of inline text as
// written (escapes with their backslash, entities as typed), without markup
// in it, left to right and apart: GitHub's renderer finds them while it reads
// the text, and links them as they are written. `before` is the character
// that comes before the text, or '\n' where the text starts a line or a
// block: a "www." name starts a line, or follows a space or one of "*_~(".
// `after` is what that renderer reads after the text for a domain that runs
// to its end (the markup that follows it, as written: "_" closing emphasis
// is part of the domain there), ending where the block's last character,
// never read, would be; empty where the text ends the block.
std::vector<autolink> findWebLinks(std::string_view text, char before, std::string_view after);

// The e-mail addresses of `text`, one stretch of inline text as it reads
// (escapes and entities resolved, as that renderer searches them once the
// text is read), appended to `out` left to right.
void findEmailLinks(std::string_view text, std::vector<autolink>& out);

// Both, in a text that reads as it is written, left to right and apart.
std::vector<autolink> findAutolinks(std::string_view text, char before);

}  // namespace tamsel::web::markdown
