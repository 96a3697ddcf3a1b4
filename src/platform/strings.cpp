/*
 * Byte-level text helpers: percent-escapes in both directions, UTF-8 checks, strict number and
 * flag parsing, lexical path cleaning and ASCII case folding. They hold no state between calls and
 * leave their inputs alone; appendUTF8 is the one that writes into a caller's string. Parsers and
 * unescapers answer nullopt for malformed text instead of a partial value. The escapers share one
 * hex table and one set of unreserved characters, and utf8SeqLen decides what counts as valid
 * UTF-8 for both validUTF8 and quote.
 */
#include "platform/strings.hpp"

#include <cctype>
#include <charconv>
#include <limits>

#include "platform/links.hpp"

namespace tamsel::platform {
namespace {

const char kHex[] = "0123456789ABCDEF";

// Takes either case; the -1 for a non-digit is what lets unescape reject a malformed escape.
int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside s: "%41" has i + 2 = 2 against size 3 and passes, "%4"
            // has 2 against 2 and fails.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Any byte value can come out, so the
            // result need not be valid UTF-8.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// The caller must pass i < s.size(): the lead byte is read unchecked, while continuation bytes are
// bounds-checked, so a sequence cut off by the end of s yields 0.
std::size_t utf8SeqLen(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only begin an overlong form of an ASCII character.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        // E0 followed by less than A0 would be an overlong form of a code point below U+0800.
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
        // ED followed by A0 or more would encode a surrogate, U+D800 to U+DFFF, which UTF-8
        // forbids.
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        // The same two limits for four bytes: F0 needs at least 90 next, or the form is overlong,
        // and F4 needs less than 90, or the value passes U+10FFFF.
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
        return 4;
    }
    return 0;
}

bool validUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8SeqLen(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x80 up are settled here, so the switch below sees ASCII alone. An invalid
        // byte advances by one, not by the length its lead promised: E2 followed by 'A' becomes
        // \xe2 and then a plain A.
        if (c >= 0x80) {
            std::size_t n = utf8SeqLen(s, i);
            if (n == 0) {
                out += "\\x";
                out += static_cast<char>(std::tolower(kHex[c >> 4]));
                out += static_cast<char>(std::tolower(kHex[c & 0xF]));
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += static_cast<char>(std::tolower(kHex[c >> 4]));
                    out += static_cast<char>(std::tolower(kHex[c & 0xF]));
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    // One sign is removed here; a second one, as in "+-5", then fails the digit check, and a lone
    // sign fails the second empty check.
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Accumulate as unsigned magnitude so INT64_MIN parses.
    std::uint64_t mag = 0;
    // With digits already assured, the failure left for from_chars is a magnitude beyond 64
    // unsigned bits.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    constexpr std::uint64_t maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!neg) {
        if (mag > maxPos) return std::nullopt;
        return static_cast<std::int64_t>(mag);
    }
    // The negative side reaches one further: "-9223372036854775808" has magnitude maxPos + 1. That
    // value is returned directly, since it does not fit a positive int64 that could then be
    // negated.
    if (mag > maxPos + 1) return std::nullopt;
    if (mag == maxPos + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(mag);
}

std::optional<bool> parseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::nullopt;
}

std::string queryEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Walking as unsigned char keeps c >> 4 within 0 to 15; a negative char would index outside
    // kHex.
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

namespace {

// `s` with every byte that `keep` refuses written as %XX.
template <class Keep>
std::string percentEscape(std::string_view s, Keep keep) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

std::string pathEscape(std::string_view s) {
    // Keeps the unreserved characters and $ & + , : ; = @, all allowed in a
    // path segment (RFC 3986 section 3.3); the other sub-delimiters ! ' ( ) *
    // are escaped with everything else.
    return percentEscape(s, [](unsigned char c) {
        return unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
               c == '@';
    });
}

std::string escapeID(std::string_view id) {
    // Path cleaning would remove a segment of dots before routing.
    const bool onlyDots = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
    // For ".." this gives "%2E%2E", while "a.b" keeps its dot. An empty id stays empty.
    return percentEscape(id, [onlyDots](unsigned char c) { return unreserved(c) && !(onlyDots && c == '.'); });
}

std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }
std::optional<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }

// Uses the segments as a stack: a name is pushed and ".." pops the name before it. Purely textual,
// so symbolic links are not considered.
std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p[0] == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound includes p.size() so that the text after the last slash is visited even when
    // empty; i = j + 1 then moves past the end and stops the loop.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg.empty() || seg == ".") {
            // skip
        } else if (seg == "..") {
            // A ".." with no name to remove is kept in a relative path and dropped at the root:
            // "a/../../b" becomes "../b", "/../a" becomes "/a".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(seg);
            }
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out.append(parts[k]);
    }
    // Reached when the segments cancel out, as in "a/..".
    if (out.empty()) return ".";
    return out;
}

// A leading slash in a later part does not restart the path: {"a", "/b"} gives "a/b". Cleaning
// runs over the joined text, so a ".." can undo an earlier part: {"a", "../b"} gives "b". With
// nothing but empty parts the answer is "", not the "." of cleanPath.
std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined.append(part);
    }
    if (joined.empty()) return "";
    return cleanPath(joined);
}

// Folds A to Z alone; other bytes, including those of non-ASCII letters, must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string toLowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    // Both loops stop where b meets e, so blank text yields an empty string.
    return std::string(s.substr(b, e - b));
}

// Gives one piece more than there are separators and keeps empty pieces: "a,,b" yields three, and
// empty input yields a single empty string.
std::vector<std::string> splitString(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        std::size_t j = s.find(sep, i);
        if (j == std::string_view::npos) {
            out.emplace_back(s.substr(i));
            return out;
        }
        out.emplace_back(s.substr(i, j - i));
        i = j + 1;
    }
}

// Swaps byte for byte, so the length stays the same and a CR LF pair becomes two spaces.
std::string headerSafe(std::string_view v) {
    std::string out(v);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// The range of c picks one to four bytes; the lead byte holds the top bits and each later byte six
// more. U+20AC takes the three-byte branch and gives E2 82 AC. Surrogates and values above
// U+10FFFF are not checked for here.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace tamsel::platform
