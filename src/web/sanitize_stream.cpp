// The sanitiser's one-pass reader. It mirrors, for the part of HTML it accepts,
// what the HTML5 parser (in its fragment mode, as the content of a div) builds:
// the stack of open elements it keeps is the only structure. Every rule below
// that declines marks a place where the parser would build something other than
// the tokens as written: an element closed or reopened by implication, content
// moved out of a table, a line break eaten, a character replaced, another
// tokenizer mode. Declining is always safe: the tree reader then does the work.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <gumbo.h>

#include "platform/strings.hpp"
#include "web/html.hpp"
#include "web/sanitize_policy.hpp"
#include "web/sanitize_readers.hpp"

namespace tamsel::web::sanitize {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Code points the parser keeps as they are: no NUL, no controls other than tab
// and line feed (carriage returns are rewritten, the rest replaced), no C1
// controls, surrogates or noncharacters.
bool plainCodePoint(std::uint32_t c) {
    if (c < 0x20) return c == '\t' || c == '\n';
    if (c >= 0x7F && c <= 0x9F) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c >= 0xFDD0 && c <= 0xFDEF) return false;
    if ((c & 0xFFFE) == 0xFFFE) return false;
    return c <= 0x10FFFF;
}

// Whether every character of `s` is well-formed UTF-8 of a plain code point.
bool plainText(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char b = *p;
        if (b < 0x80) {
            if (b < 0x20 ? (b != '\t' && b != '\n') : b == 0x7F) return false;
            ++p;
            continue;
        }
        int n;
        std::uint32_t c;
        if (b >= 0xC2 && b <= 0xDF) {
            n = 2, c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3, c = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4, c = b & 0x07;
        } else {
            return false;
        }
        if (end - p < n) return false;
        for (int i = 1; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) return false;
        if (!plainCodePoint(c)) return false;
        p += n;
    }
    return true;
}

struct namedReference {
    std::string_view name;
    std::uint32_t code;
};
// The references markup writers use; a text with any other one goes to the tree reader.
constexpr std::array<namedReference, 6> namedReferences{{
    {"amp", '&'},
    {"lt", '<'},
    {"gt", '>'},
    {"quot", '"'},
    {"apos", '\''},
    {"nbsp", 0xA0},
}};

bool in(GumboTag tag, std::initializer_list<GumboTag> tags) {
    for (auto t : tags)
        if (t == tag) return true;
    return false;
}

bool isHeading(GumboTag t) {
    return in(t, {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6});
}

// Table parts: where they may open, and the only places where they may.
bool isTableContext(GumboTag t) {
    return in(t,
              {GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR, GUMBO_TAG_COLGROUP});
}
bool isTablePart(GumboTag t) {
    return in(t, {GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_COL, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD,
                  GUMBO_TAG_TFOOT, GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH});
}
bool fitsTable(GumboTag parent, GumboTag t) {
    switch (parent) {
        case GUMBO_TAG_TABLE:
            return in(t, {GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT});
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TFOOT: return t == GUMBO_TAG_TR;
        case GUMBO_TAG_TR: return t == GUMBO_TAG_TD || t == GUMBO_TAG_TH;
        case GUMBO_TAG_COLGROUP: return t == GUMBO_TAG_COL;
        default: return false;
    }
}

// The elements this reader follows: the kept ones and the task lists' input.
// Any other name (unknown ones, and those parsed in a mode of their own) declines.
bool followed(GumboTag t) {
    return t == GUMBO_TAG_INPUT || (t != GUMBO_TAG_UNKNOWN && treatmentOf(t) == treatment::keep);
}

// Start tags that first close an open p element in button scope.
bool closesParagraph(GumboTag t) {
    return isHeading(t) || in(t, {GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_FIGCAPTION,
                                  GUMBO_TAG_FIGURE, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_UL, GUMBO_TAG_PRE,
                                  GUMBO_TAG_LI, GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_TABLE, GUMBO_TAG_HR});
}

// The parser's "special" elements among those that can be open here.
bool isSpecial(GumboTag t) {
    return isHeading(t) ||
           in(t, {GUMBO_TAG_HTML,  GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP,   GUMBO_TAG_DD,
                  GUMBO_TAG_DIV,   GUMBO_TAG_DL,         GUMBO_TAG_DT,      GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
                  GUMBO_TAG_LI,    GUMBO_TAG_OL,         GUMBO_TAG_P,       GUMBO_TAG_PRE,        GUMBO_TAG_TABLE,
                  GUMBO_TAG_TBODY, GUMBO_TAG_TD,         GUMBO_TAG_TFOOT,   GUMBO_TAG_TH,         GUMBO_TAG_THEAD,
                  GUMBO_TAG_TR,    GUMBO_TAG_UL});
}

class streamReader {
public:
    explicit streamReader(std::string_view in) : in_(in) { out_.reserve(in.size() + in.size() / 8); }

    std::optional<std::string> run() {
        if (!plainText(in_)) return std::nullopt;
        while (pos_ < in_.size()) {
            bool ok;
            if (in_[pos_] != '<') {
                ok = text();
            } else if (pos_ + 1 < in_.size() && isAlpha(in_[pos_ + 1])) {
                ok = startTag();
            } else if (pos_ + 2 < in_.size() && in_[pos_ + 1] == '/' && isAlpha(in_[pos_ + 2])) {
                ok = endTag();
            } else if (in_.substr(pos_).starts_with("<!--")) {
                ok = comment();
            } else if (pos_ + 1 < in_.size() &&
                       (in_[pos_ + 1] == '!' || in_[pos_ + 1] == '?' || in_[pos_ + 1] == '/')) {
                ok = false;  // bogus comments, doctypes, "</>"
            } else {
                ok = literalLessThan();
            }
            if (!ok) return std::nullopt;
        }
        while (!stack_.empty()) pop();
        return std::move(out_);
    }

private:
    // What the parser would find walking the stack of open elements down from
    // an element, kept with the element so that no start tag walks the stack:
    // deep nesting costs each tag the same.
    struct scopes {
        bool p = false;   // a p element in button scope
        bool li = false;  // an li element before a special element other than div and p
        bool dd = false;  // likewise a dd or dt element
        bool a = false;   // any link
    };

    struct openElement {
        GumboTag tag;
        bool written;  // its start tag is in the output, so its end tag goes there too
        scopes in;     // the scopes from this element down
    };

    [[nodiscard]] scopes scopesBelow() const { return stack_.empty() ? scopes{} : stack_.back().in; }

    // The scopes from an element of `tag` down, over those below it.
    static scopes scopesOf(GumboTag tag, scopes below) {
        const bool stopsList = isSpecial(tag) && !in(tag, {GUMBO_TAG_DIV, GUMBO_TAG_P});
        return {
            .p = tag == GUMBO_TAG_P ||
                 (!in(tag, {GUMBO_TAG_CAPTION, GUMBO_TAG_TABLE, GUMBO_TAG_TD, GUMBO_TAG_TH}) && below.p),
            .li = tag == GUMBO_TAG_LI || (!stopsList && below.li),
            .dd = tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT || (!stopsList && below.dd),
            .a = tag == GUMBO_TAG_A || below.a,
        };
    }

    [[nodiscard]] GumboTag current() const { return stack_.empty() ? GUMBO_TAG_HTML : stack_.back().tag; }

    void pop() {
        if (stack_.back().written) out_.append("</").append(gumbo_normalized_tagname(stack_.back().tag)).append(">");
        stack_.pop_back();
    }

    // A character reference at in_[pos_] == '&' in text or in an attribute value
    // quoted by `quote` (0 in text): appends what it stands for and moves past
    // it, or answers false for one this reader does not resolve.
    bool reference(std::string& to, char quote) {
        std::size_t i = pos_ + 1;
        if (i == in_.size() || isSpace(in_[i]) || in_[i] == '<' || in_[i] == '&' || (quote && in_[i] == quote)) {
            to.push_back('&');  // not a reference at all
            pos_ = i;
            return true;
        }
        std::uint32_t code = 0;
        if (in_[i] == '#') {
            ++i;
            const bool hex = i < in_.size() && (in_[i] == 'x' || in_[i] == 'X');
            if (hex) ++i;
            std::size_t digits = 0;
            for (; i < in_.size() && digits < 8; ++i, ++digits) {
                char c = in_[i];
                int d = isDigit(c) ? c - '0' : hex && lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10 : -1;
                if (d < 0) break;
                code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            }
            if (digits == 0 || i == in_.size() || in_[i] != ';' || code < 0x20 || !plainCodePoint(code)) return false;
        } else {
            std::size_t start = i;
            while (i < in_.size() && isAlnum(in_[i]) && i - start <= 8) ++i;
            if (i == in_.size() || in_[i] != ';') return false;
            auto name = in_.substr(start, i - start);
            const namedReference* found = nullptr;
            for (const auto& r : namedReferences)
                if (r.name == name) found = &r;
            if (!found) return false;
            code = found->code;
        }
        platform::appendUTF8(to, code);
        pos_ = i + 1;
        return true;
    }

    bool text() {
        const std::size_t end = std::min(in_.find('<', pos_), in_.size());
        if (std::exchange(skipLineFeed_, false) && in_[pos_] == '\n') ++pos_;
        if (isTableContext(current())) {
            // Only white space stays inside a table's structure; other text is moved out of it.
            auto blanks = in_.substr(pos_, end - pos_);
            for (char c : blanks)
                if (!isSpace(c)) return false;
            out_.append(blanks);
            pos_ = end;
            return true;
        }
        while (pos_ < end) {
            // Looked for in this run only: a search to the end of the input
            // for every run would make the pass quadratic.
            const auto run = in_.substr(pos_, end - pos_);
            const std::size_t amp = pos_ + std::min(run.find('&'), run.size());
            html::escapeInto(out_, in_.substr(pos_, amp - pos_));
            pos_ = amp;
            if (pos_ == end) break;
            decoded_.clear();
            if (!reference(decoded_, 0)) return false;
            html::escapeInto(out_, decoded_);
        }
        return true;
    }

    // "<" that opens no tag is text.
    bool literalLessThan() {
        if (std::exchange(skipLineFeed_, false), isTableContext(current())) return false;
        out_.append("&lt;");
        ++pos_;
        return true;
    }

    bool comment() {
        skipLineFeed_ = false;
        const std::size_t body = pos_ + 4;
        auto rest = in_.substr(body);
        if (rest.starts_with(">") || rest.starts_with("->")) return false;
        auto end = rest.find("-->");
        if (end == std::string_view::npos) return false;
        if (rest.substr(0, end + 2).find("--!") != std::string_view::npos) return false;
        pos_ = body + end + 3;
        return true;
    }

    // A tag name of letters and digits, lower-cased, and the element it names.
    GumboTag tagName() {
        std::array<char, 16> name{};
        std::size_t n = 0;
        for (; pos_ < in_.size() && isAlnum(in_[pos_]); ++pos_) {
            if (n == name.size()) return GUMBO_TAG_UNKNOWN;
            name[n++] = lower(in_[pos_]);
        }
        return gumbo_tagn_enum(name.data(), static_cast<unsigned>(n));
    }

    void skipSpace() {
        while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
    }

    // The attributes up to the tag's end; false on anything but plain, quoted ones.
    bool attributes(bool& selfClosing) {
        attrs_.clear();
        values_.clear();
        spans_.clear();
        for (;;) {
            skipSpace();
            if (pos_ >= in_.size()) return false;
            if (in_[pos_] == '>') {
                ++pos_;
                break;
            }
            if (in_[pos_] == '/') {
                if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != '>') return false;
                selfClosing = true;
                pos_ += 2;
                break;
            }
            const std::size_t nameStart = values_.size();
            for (; pos_ < in_.size(); ++pos_) {
                char c = in_[pos_];
                if (!(isAlnum(c) || c == '-' || c == '_' || c == ':' || c == '.')) break;
                values_.push_back(lower(c));
            }
            const std::size_t nameLen = values_.size() - nameStart;
            if (nameLen == 0) return false;
            const std::size_t valueStart = values_.size();
            skipSpace();
            if (pos_ < in_.size() && in_[pos_] == '=') {
                ++pos_;
                skipSpace();
                if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) return false;
                const char quote = in_[pos_++];
                for (;;) {
                    if (pos_ >= in_.size()) return false;
                    char c = in_[pos_];
                    if (c == quote) break;
                    if (c == '&') {
                        if (!reference(values_, quote)) return false;
                    } else {
                        values_.push_back(c);
                        ++pos_;
                    }
                }
                ++pos_;
                if (pos_ >= in_.size() || !(isSpace(in_[pos_]) || in_[pos_] == '>' || in_[pos_] == '/')) return false;
            }
            spans_.push_back({nameStart, nameLen, valueStart, values_.size() - valueStart});
        }
        // Views once the buffer no longer grows. The parser keeps the first of
        // two same-named attributes; such tags go to the tree reader.
        std::string_view all = values_;
        for (const auto& s : spans_) {
            AttrView a{all.substr(s.name, s.nameLen), all.substr(s.value, s.valueLen)};
            for (const auto& b : attrs_)
                if (b.name == a.name) return false;
            attrs_.push_back(a);
        }
        return true;
    }

    // Whether the parser would close something before opening `tag`.
    [[nodiscard]] bool impliesEnd(GumboTag tag) const {
        const GumboTag cur = current();
        const scopes open = scopesBelow();
        if (closesParagraph(tag) && open.p) return true;
        if (isHeading(tag) && isHeading(cur)) return true;
        if (tag == GUMBO_TAG_LI && open.li) return true;
        if ((tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT) && open.dd) return true;
        // A link inside a link closes the outer one.
        return tag == GUMBO_TAG_A && open.a;
    }

    bool startTag() {
        skipLineFeed_ = false;
        ++pos_;
        const GumboTag tag = tagName();
        if (!followed(tag) || pos_ >= in_.size() || !(isSpace(in_[pos_]) || in_[pos_] == '/' || in_[pos_] == '>'))
            return false;
        bool selfClosing = false;
        if (!attributes(selfClosing)) return false;
        const bool isVoidTag = isVoid(tag) || tag == GUMBO_TAG_INPUT;
        if (selfClosing && !isVoidTag) return false;
        const GumboTag cur = current();
        if (isTableContext(cur) ? !fitsTable(cur, tag) : (isTablePart(tag) || impliesEnd(tag))) return false;

        if (treatmentOf(tag) != treatment::keep) return true;  // the task list's checkbox
        const bool written = writeStartTag(out_, tag, attrs_);
        if (isVoidTag) return true;
        stack_.push_back({tag, written, scopesOf(tag, scopesBelow())});
        if (tag == GUMBO_TAG_PRE) {
            // The parser eats one line break right after <pre>; the tree reader
            // writes one back when the content still starts with another.
            skipLineFeed_ = true;
            std::size_t next = pos_ + (pos_ < in_.size() && in_[pos_] == '\n' ? 1 : 0);
            if (next < in_.size() && in_[next] == '\n') out_.push_back('\n');
        }
        return true;
    }

    bool endTag() {
        skipLineFeed_ = false;
        pos_ += 2;
        const GumboTag tag = tagName();
        skipSpace();
        if (pos_ >= in_.size() || in_[pos_] != '>') return false;
        ++pos_;
        if (stack_.empty() || stack_.back().tag != tag || tag == GUMBO_TAG_UNKNOWN) return false;
        pop();
        return true;
    }

    struct attrSpan {
        std::size_t name, nameLen, value, valueLen;
    };

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string out_;
    std::vector<openElement> stack_;
    bool skipLineFeed_ = false;
    std::string decoded_;
    std::string values_;
    std::vector<attrSpan> spans_;
    std::vector<AttrView> attrs_;
};

}  // namespace

std::optional<std::string> sanitizeStream(std::string_view html) { return streamReader(html).run(); }

}  // namespace tamsel::web::sanitize
