#include "web/markdown/autolinks.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace tamsel::web::markdown {
namespace {

// The rules are those of cmark-gfm 0.29's autolink extension, which GitHub's
// pages are drawn with, so that a chapter links what a README links there:
//  - a "www." name starts a line or follows a space or one of "*_~("; its
//    domain has a dot, and no '_' in its last two labels; "http://" goes
//    before it in the address;
//  - an http://, https:// or ftp:// URL may follow any character but a
//    letter (all the letters before "://" are its scheme); its domain may
//    be one label;
//  - an e-mail address may follow any character: its local part is every
//    letter, digit and ".+-_" before the '@', its domain has a dot followed
//    by a letter or a digit, no second '@', and ends in a letter or a dot;
//    "mailto:" goes before it in the address unless it is written, as in
//    "mailto:a@example.org" (so is "xmpp:", whose address may go on with
//    "/resource"), where the protocol follows no letter or digit;
//  - every link runs to the next space or '<' and gives up its trailing
//    punctuation, an entity-like "&name;" at its end and a ')' that closes
//    no '(' of it;
//  - no "www." name or URL follows a '[' of its paragraph, heading or cell
//    that no ']' has closed yet (the converter tells, convert.cpp);
//  - "www." names and URLs are found in the text as written and are linked
//    as written: "https://a.org/x\_y" keeps its backslash and "&amp;" stays
//    five characters, in the link's text and its address, and a link may end
//    inside an entity ("https://a.org/&#65;" links "https://a.org/&#65");
//  - a domain that runs to the end of its text goes on into what follows
//    it as written: "_https://a.org_ x" is none, its domain "a.org_" (but
//    the last character of a paragraph, heading or cell is never read);
//  - e-mail addresses are found in the text as it reads, its escapes and
//    entities resolved ("a&#64;example.org" is one), between the other links.
// Where they differ from GFM's own text, which asks every bare address to
// start a line or follow a space or "*_~(", the renderer is followed:
// `"https://example.org/"` and "A B <ab@example.org>" are links there.
//
// That renderer's search is not linear, though: a rejected "www." name or
// e-mail address is scanned again from every later candidate inside it
// ("www._www._…", "a@a@a@…"), and a closing parenthesis recounts the whole
// link. Here every character is read a bounded number of times:
//  - candidates move only forward, and a found link is skipped whole;
//  - a "www." name reuses the scan of the name it stands in (the domain ends
//    at the same character for every candidate inside it, see wwwDomain);
//  - a URL's domain follows "://" and ends at the next ':', so two URLs never
//    scan the same domain;
//  - an e-mail address's local part ends at the '@' before it, and its
//    domain at the next '@', from which the search goes on;
//  - trailing punctuation is stripped with running counts of parentheses.

// ASCII classes as GitHub's renderer has them: its space is tab, line feed,
// carriage return and space only.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isPunct(unsigned char c) { return c < 128 && std::ispunct(c); }
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(unsigned char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }

// A character that may stand in a host name: neither space nor punctuation,
// Unicode's included. Read byte by byte the domain scan stops at the first
// non-ASCII byte either way (a continuation byte is no character), so only
// the character right after "://" needs the Unicode classes.
bool isHostChar(std::string_view s, std::size_t at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 128) return !isSpace(c) && c != '\f' && !isPunct(c);
    utf8proc_int32_t cp = -1;
    if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                         static_cast<utf8proc_ssize_t>(s.size() - at), &cp) < 0)
        return false;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO: return false;
        default: return true;
    }
}

bool isDomainChar(std::string_view s, std::size_t at) {
    const char c = s[at];
    return c == '_' || c == '.' || c == '-' || (static_cast<unsigned char>(c) < 128 && isHostChar(s, at));
}

// Where a link that runs to `end` really ends: trailing punctuation is left
// out, so is an entity-like "&name;" at the end, and a ')' that closes no '('
// of the link. `opening` and `closing` count the link's parentheses, kept as
// characters are left out rather than counted again.
std::size_t trimEnd(std::string_view s, std::size_t begin, std::size_t end, std::size_t opening, std::size_t closing) {
    static constexpr std::string_view trailing = "?!.,:*_~'\"";
    while (end > begin) {
        const char c = s[end - 1];
        if (trailing.find(c) != std::string_view::npos) {
            --end;
        } else if (c == ';' && end - begin >= 2) {
            // The name's letters are read once: they go with the entity, or
            // the letter before the ';' ends the trimming.
            std::size_t at = end - 2;
            while (at > begin && isAlpha(static_cast<unsigned char>(s[at]))) --at;
            if (at < end - 2 && s[at] == '&')
                end = at;
            else
                --end;
        } else if (c == ';') {
            --end;
        } else if (c == ')' && closing > opening) {
            --end;
            --closing;
        } else {
            break;
        }
    }
    return end - begin;
}

// Runs from `from` to the first space or '<' (a '<' ends every link), counting
// parentheses on the way.
struct extent {
    std::size_t end, opening = 0, closing = 0;
};
extent extendLink(std::string_view s, std::size_t begin, std::size_t from) {
    extent e{from};
    for (std::size_t i = begin; i < from; ++i) e.opening += s[i] == '(', e.closing += s[i] == ')';
    while (e.end < s.size() && !isSpace(static_cast<unsigned char>(s[e.end])) && s[e.end] != '<') {
        e.opening += s[e.end] == '(';
        e.closing += s[e.end] == ')';
        ++e.end;
    }
    return e;
}

// The domain scan of GitHub's renderer: from the character after `start`, over
// host characters, '-', '_' and '.', never reading the text's last character.
// A domain with '_' in one of its last two labels is none.
struct domainScan {
    std::size_t start = 0, end = 0;  // end: where the scan stopped
    std::size_t dots = 0;
    std::optional<std::size_t> lastDot, dotBefore;
    std::size_t underscoresLast = 0, underscoresBefore = 0;  // in the last label, in the one before

    static domainScan of(std::string_view s, std::size_t start) {
        domainScan d;
        d.start = start;
        std::size_t i = start + 1;
        for (; i + 1 < s.size(); ++i) {
            if (s[i] == '_') {
                ++d.underscoresLast;
            } else if (s[i] == '.') {
                d.underscoresBefore = d.underscoresLast;
                d.underscoresLast = 0;
                d.dotBefore = d.lastDot;
                d.lastDot = i;
                ++d.dots;
            } else if (!isDomainChar(s, i)) {
                break;
            }
        }
        d.end = std::max(i, start + 1);
        return d;
    }
};

// The domain of a "www." name at `p`, or nothing. Every candidate inside the
// span an earlier scan covered stops where that scan did (the characters
// between are all domain characters), and its last two labels are that
// scan's unless it holds only one dot of it: `cache` keeps the scan.
std::optional<std::size_t> wwwDomain(std::string_view s, std::size_t p, std::optional<domainScan>& cache) {
    if (!cache || p <= cache->start || p >= cache->end) cache = domainScan::of(s, p);
    const domainScan& d = *cache;
    if (d.start == p) {
        if (d.underscoresLast > 0 || d.underscoresBefore > 0 || d.dots == 0) return std::nullopt;
        return d.end;
    }
    // p + 3 is the name's dot; "ww" before it holds no '_'.
    if (p + 3 >= d.end) return std::nullopt;
    const bool twoDots = d.dotBefore && *d.dotBefore > p;
    if (d.underscoresLast > 0 || (twoDots && d.underscoresBefore > 0)) return std::nullopt;
    return d.end;
}

// Whether a "www." name may start at `at`: at the start of a line, after a
// space or after one of "*_~(". Only "www." names ask it: a URL or an e-mail
// address may follow anything ('"', '<', '[', a letter), as in
// `Default: "https://example.org/"` or "A B <ab@example.org>".
bool wwwMayStartAt(std::string_view s, std::size_t at, char before) {
    const char c = at == 0 ? before : s[at - 1];
    return c == '*' || c == '_' || c == '~' || c == '(' || isSpace(static_cast<unsigned char>(c));
}

// The scheme before the "://" at `colon`: the letters just before it, all of
// them, must be one of these.
std::optional<std::size_t> schemeStart(std::string_view s, std::size_t from, std::size_t colon) {
    std::size_t b = colon;
    while (b > from && isAlpha(static_cast<unsigned char>(s[b - 1]))) --b;
    if (colon - b < 3 || colon - b > 5) return std::nullopt;
    std::string word(s.substr(b, colon - b));
    for (char& c : word) c = static_cast<char>(c | 0x20);
    if (word != "http" && word != "https" && word != "ftp") return std::nullopt;
    return b;
}

// Whether the ':' just before `at` ends `protocol` ("mailto:", "xmpp:"),
// which starts the text searched (`from`) or follows a character that is no
// letter or digit.
bool endsProtocol(std::string_view s, std::size_t from, std::size_t at, std::string_view protocol) {
    if (at - from < protocol.size() || s.substr(at - protocol.size(), protocol.size()) != protocol) return false;
    const std::size_t start = at - protocol.size();
    return start == from || !isAlnum(static_cast<unsigned char>(s[start - 1]));
}

// E-mail addresses in [from, to), which holds no other link. The local part
// runs back from the '@' over letters, digits and ".+-_", and over a
// "mailto:" or "xmpp:" before it (then the link is to the text as written,
// and an xmpp: address may have '/' after its domain); the domain runs on
// over letters, digits, '-', '_' and dots followed by one of them, and ends
// in a letter or a dot.
void findEmails(std::string_view s, std::size_t from, std::size_t to, std::vector<autolink>& out) {
    static constexpr std::string_view localExtra = ".+-_";
    std::size_t bound = from;  // the local part goes back no further
    // Only [from, to) is searched: the search is made once for each gap
    // between the other links.
    const std::string_view gap = s.substr(0, to);
    std::size_t at = gap.find('@', from);
    while (at != std::string_view::npos) {
        std::size_t b = at;
        bool written = false, xmpp = false;  // a protocol written before the address, which one
        while (b > bound) {
            const auto c = static_cast<unsigned char>(s[b - 1]);
            if (isAlnum(c) || localExtra.find(static_cast<char>(c)) != std::string_view::npos) {
                --b;
            } else if (c == ':' && endsProtocol(s, bound, b, "mailto:")) {
                written = true;
                --b;
            } else if (c == ':' && endsProtocol(s, bound, b, "xmpp:")) {
                written = xmpp = true;
                --b;
            } else {
                break;
            }
        }
        if (b == at) {
            at = gap.find('@', at + 1);
            continue;
        }
        std::size_t end = at + 1, dots = 0;
        for (; end < to; ++end) {
            const auto c = static_cast<unsigned char>(s[end]);
            if (isAlnum(c) || c == '@' || (c == '/' && xmpp)) {
                if (c == '@') break;
            } else if (c == '.' && end + 1 < to && isAlnum(static_cast<unsigned char>(s[end + 1]))) {
                ++dots;
            } else if (c != '-' && c != '_') {
                break;
            }
        }
        if (end < to && s[end] == '@') {
            // An address has one '@': the search goes on from this second
            // one, whose local part ends at the first.
            bound = at + 1;
            at = end;
            continue;
        }
        const auto last = static_cast<unsigned char>(s[end - 1]);
        std::size_t length = end - at;
        if (length >= 2 && dots > 0 && (isAlpha(last) || last == '.')) {
            length = trimEnd(s, at, end, 0, 0);
            if (length > 0) {
                out.push_back({b, at + length, written ? autolink::kind::url : autolink::kind::email});
                bound = at + length;
                at = gap.find('@', bound);
                continue;
            }
        }
        bound = at + 1;
        at = gap.find('@', at + 1);
    }
}

}  // namespace

// Whether the domain that starts at `start` and that the scan of `s` took to
// its end has a '_' in one of its last two labels once the scan reads on
// into `after`, as the renderer's does.
bool underscoredOnwards(std::string_view s, std::size_t start, std::string_view after, std::string& scratch) {
    scratch.assign(s.substr(start)).append(after);
    const domainScan d = domainScan::of(scratch, 0);
    return d.underscoresLast > 0 || d.underscoresBefore > 0;
}

std::vector<autolink> findWebLinks(std::string_view s, char before, std::string_view after) {
    std::vector<autolink> links;
    std::string scratch;
    std::optional<domainScan> www;
    std::size_t from = 0;  // where the text after the last link starts
    // The next "www." and "://", each looked for again only once passed.
    std::size_t nextWWW = s.find("www."), nextURL = s.find("://");
    for (std::size_t i = 0;;) {
        if (nextWWW < i) nextWWW = s.find("www.", i);
        if (nextURL < i) nextURL = s.find("://", i);
        i = std::min(nextWWW, nextURL);
        if (i == std::string_view::npos) break;
        std::optional<autolink> link;
        if (i == nextWWW) {
            if (!wwwMayStartAt(s, i, before)) {
                ++i;
                continue;
            }
            auto domain = wwwDomain(s, i, www);
            if (domain && *domain + 1 >= s.size() && !after.empty() && underscoredOnwards(s, i, after, scratch))
                domain.reset();
            if (domain) {
                const extent e = extendLink(s, i, *domain);
                if (const auto length = trimEnd(s, i, e.end, e.opening, e.closing); length > 0)
                    link = autolink{i, i + length, autolink::kind::www};
            }
        } else if (i + 3 < s.size() && isHostChar(s, i + 3)) {
            const auto b = schemeStart(s, from, i);
            const domainScan d = b ? domainScan::of(s, i + 3) : domainScan{};
            const bool onwards = b && d.end + 1 >= s.size() && !after.empty();
            if (b && d.end > 0 && d.underscoresLast == 0 && d.underscoresBefore == 0 &&
                !(onwards && underscoredOnwards(s, i + 3, after, scratch))) {
                const extent e = extendLink(s, *b, d.end);
                if (const auto length = trimEnd(s, *b, e.end, e.opening, e.closing); length > 0)
                    link = autolink{*b, *b + length, autolink::kind::url};
            }
        }
        if (!link) {
            ++i;
            continue;
        }
        links.push_back(*link);
        from = i = link->end;
    }
    return links;
}

void findEmailLinks(std::string_view text, std::vector<autolink>& out) { findEmails(text, 0, text.size(), out); }

std::vector<autolink> findAutolinks(std::string_view s, char before) {
    std::vector<autolink> links;
    std::size_t from = 0;
    for (const autolink& link : findWebLinks(s, before, {})) {
        findEmails(s, from, link.begin, links);
        links.push_back(link);
        from = link.end;
    }
    findEmails(s, from, s.size(), links);
    return links;
}

}  // namespace tamsel::web::markdown
