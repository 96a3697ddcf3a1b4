/*
 * Parses one mailbox with a cursor that only moves forward over the text. Each Scanner method
 * consumes one piece of the grammar and returns it as a view into that text. A method that fails
 * may leave the cursor partway, so parseMailbox starts a fresh Scanner for its second attempt:
 * first the bare address, then the form with angle brackets.
 */
#include "api/email.hpp"

#include <cstring>

#include "platform/strings.hpp"

namespace tamsel::api {
namespace {

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// atext of RFC 5322, plus the non-ASCII bytes of RFC 6532 (the whole text is
// checked for valid UTF-8 first).
bool isAtext(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return true;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating NUL of its list, so a NUL byte has to be excluded first.
    return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    [[nodiscard]] bool done() const { return i_ == s_.size(); }
    [[nodiscard]] bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }
    void skipWSP() {
        while (i_ < s_.size() && isWSP(s_[i_])) ++i_;
    }

    // 1*atext, or with `dots` also '.' (the display-name words of common use).
    std::optional<std::string_view> atom(bool dots) {
        std::size_t start = i_;
        while (i_ < s_.size() && (isAtext(s_[i_]) || (dots && s_[i_] == '.'))) ++i_;
        if (i_ == start) return std::nullopt;
        return s_.substr(start, i_ - start);
    }

    // atom *("." atom)
    std::optional<std::string_view> dotAtom() {
        std::size_t start = i_;
        if (!atom(false)) return std::nullopt;
        // Every dot must be followed by another atom: a.b passes, while .a, a..b and a. are
        // refused.
        while (peek('.')) {
            ++i_;
            if (!atom(false)) return std::nullopt;
        }
        return s_.substr(start, i_ - start);
    }

    // DQUOTE *(qtext / quoted-pair / WSP) DQUOTE, returned with its quotes.
    std::optional<std::string_view> quotedString(bool allowEmpty) {
        std::size_t start = i_;
        if (!take('"')) return std::nullopt;
        // Counts units, an escaped pair being one, only to tell an empty pair of quotes from a
        // filled one.
        std::size_t content = 0;
        while (i_ < s_.size() && s_[i_] != '"') {
            auto u = static_cast<unsigned char>(s_[i_]);
            // The backslash and the byte after it are consumed together, so an escaped quote does
            // not end the loop. For an escaped non-ASCII character this takes just its first byte;
            // the rest pass through the branch below.
            if (s_[i_] == '\\') {
                if (i_ + 1 >= s_.size()) return std::nullopt;
                auto next = static_cast<unsigned char>(s_[i_ + 1]);
                if (next < 0x20 && !isWSP(s_[i_ + 1])) return std::nullopt;
                if (next == 0x7F) return std::nullopt;
                i_ += 2;
            } else if (isWSP(s_[i_]) || (u >= 0x21 && u != 0x7F)) {
                ++i_;
            } else {
                return std::nullopt;
            }
            ++content;
        }
        if (!take('"')) return std::nullopt;
        if (content == 0 && !allowEmpty) return std::nullopt;
        return s_.substr(start, i_ - start);
    }

    // "[" *dtext "]"
    std::optional<std::string_view> domainLiteral() {
        std::size_t start = i_;
        if (!take('[')) return std::nullopt;
        while (i_ < s_.size() && s_[i_] != ']') {
            auto u = static_cast<unsigned char>(s_[i_]);
            // Blanks, control characters, an inner bracket and a backslash are refused; whether
            // the content is a real network address is not checked.
            if (!(u >= 33 && u != '[' && u != '\\' && u != 0x7F)) return std::nullopt;
            ++i_;
        }
        if (!take(']')) return std::nullopt;
        return s_.substr(start, i_ - start);
    }

    // local-part "@" domain
    std::optional<std::string> addrSpec() {
        // The first character decides the form. An empty quoted local part is refused, though an
        // empty quoted word is allowed in a display name.
        auto local = peek('"') ? quotedString(false) : dotAtom();
        if (!local || !take('@')) return std::nullopt;
        auto domain = peek('[') ? domainLiteral() : dotAtom();
        if (!domain) return std::nullopt;
        return std::string(*local) + "@" + std::string(*domain);
    }

    // 1*word, words being atoms (dots allowed) or quoted strings, blanks between.
    bool phrase() {
        bool any = false;
        for (;;) {
            skipWSP();
            bool word = peek('"') ? quotedString(true).has_value() : atom(true).has_value();
            // The first thing that is not a word ends the phrase without an error; parseMailbox
            // then notices that no '<' comes next.
            if (!word) return any;
            any = true;
        }
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<std::string> parseMailbox(std::string_view text) {
    if (!platform::validUTF8(text)) return std::nullopt;
    {
        Scanner bare(text);
        bare.skipWSP();
        auto addr = bare.addrSpec();
        bare.skipWSP();
        // Both tests are needed. For local@domain junk the address parses but text remains; the
        // second attempt then reads local as a display name, meets '@' where '<' must be, and
        // refuses the text.
        if (addr && bare.done()) return addr;
    }
    Scanner named(text);
    named.skipWSP();
    if (!named.peek('<')) named.phrase();
    named.skipWSP();
    if (!named.take('<')) return std::nullopt;
    auto addr = named.addrSpec();
    // No blanks are skipped inside the brackets, so < local@domain > is refused.
    if (!addr || !named.take('>')) return std::nullopt;
    named.skipWSP();
    // Anything but blanks after the bracket, such as a comma and a second address, makes the text
    // invalid.
    if (!named.done()) return std::nullopt;
    return addr;
}

}  // namespace tamsel::api
