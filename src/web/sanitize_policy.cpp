/*
 * Holds the table of which HTML tags and attributes survive sanitising, and writes the start tags
 * of those that do. The table is built on first use and only read afterwards: it gives each gumbo
 * tag a treatment and a list of attribute rules. treatmentOf answers from it what becomes of an
 * element, and isVoid tells whether a kept one has content and an end tag to follow. writeStartTag
 * finds a rule for each attribute, has checkValue judge the value and escapes what passes into the
 * output.
 */
#include "web/sanitize_policy.hpp"

#include <array>
#include <optional>
#include <vector>

#include "platform/strings.hpp"
#include "web/html.hpp"

namespace tamsel::web::sanitize {
namespace {

// Each rule is a case in checkValue; one added here without a case there ends in its final return
// and drops the attribute.
enum class valueRule : unsigned char { text, url, integer, className, ariaTrue, align, dir, lang };

struct attrRule {
    // Compared exactly by findRule, so it has to be in the same case as the names the caller
    // passes. The view owns nothing: the rules below use literals, which outlive the table.
    std::string_view name;
    valueRule rule;
};

struct policy {
    // Value-initialised, so a tag named in neither keep nor drop has the enumerator whose value is
    // zero. The extra slot makes GUMBO_TAG_LAST itself a valid index.
    std::array<treatment, GUMBO_TAG_LAST + 1> treatments{};
    std::array<std::vector<attrRule>, GUMBO_TAG_LAST + 1> attrs;
    std::vector<attrRule> global;

    void keep(std::initializer_list<GumboTag> tags) {
        for (auto t : tags) treatments[t] = treatment::keep;
    }
    void drop(std::initializer_list<GumboTag> tags) {
        for (auto t : tags) treatments[t] = treatment::drop;
    }
    // Rules are appended and findRule takes the first match, so a second rule for the same name on
    // the same tag would have no effect.
    void allow(attrRule rule, std::initializer_list<GumboTag> tags) {
        for (auto t : tags) attrs[t].push_back(rule);
    }
};

// The stock user-content policy, widened for our own markup: class names from
// the highlighter and the callouts, and the callout icon's aria-hidden.
policy newSanitizer() {
    policy p;
    p.keep({GUMBO_TAG_A,    GUMBO_TAG_ABBR,  GUMBO_TAG_ACRONYM, GUMBO_TAG_B,      GUMBO_TAG_BDI,    GUMBO_TAG_BDO,
            GUMBO_TAG_BR,   GUMBO_TAG_CITE,  GUMBO_TAG_CODE,    GUMBO_TAG_DEL,    GUMBO_TAG_DFN,    GUMBO_TAG_EM,
            GUMBO_TAG_I,    GUMBO_TAG_INS,   GUMBO_TAG_KBD,     GUMBO_TAG_MARK,   GUMBO_TAG_Q,      GUMBO_TAG_S,
            GUMBO_TAG_SAMP, GUMBO_TAG_SMALL, GUMBO_TAG_SPAN,    GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_SUB,
            GUMBO_TAG_SUP,  GUMBO_TAG_TT,    GUMBO_TAG_U,       GUMBO_TAG_VAR,    GUMBO_TAG_WBR});
    p.keep({GUMBO_TAG_P, GUMBO_TAG_DIV, GUMBO_TAG_HR, GUMBO_TAG_PRE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_FIGURE,
            GUMBO_TAG_FIGCAPTION, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6});
    p.keep({GUMBO_TAG_UL, GUMBO_TAG_OL, GUMBO_TAG_LI, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_DD});
    p.keep({GUMBO_TAG_TABLE, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_COL, GUMBO_TAG_THEAD, GUMBO_TAG_TBODY,
            GUMBO_TAG_TFOOT, GUMBO_TAG_TR, GUMBO_TAG_TH, GUMBO_TAG_TD});
    p.keep({GUMBO_TAG_IMG});

    // Executable, styling, embedding and form-field content goes with its element
    // (SVG and MathML too: see the namespace check of the tree reader).
    p.drop({GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_IFRAME,
            GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET, GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOEMBED, GUMBO_TAG_OBJECT,
            GUMBO_TAG_EMBED, GUMBO_TAG_APPLET, GUMBO_TAG_TITLE, GUMBO_TAG_XMP, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_TEXTAREA,
            GUMBO_TAG_SELECT, GUMBO_TAG_INPUT, GUMBO_TAG_BUTTON});

    p.global = {{"title", valueRule::text}, {"lang", valueRule::lang}, {"dir", valueRule::dir}};
    p.allow({"href", valueRule::url}, {GUMBO_TAG_A});
    p.allow({"src", valueRule::url}, {GUMBO_TAG_IMG});
    p.allow({"alt", valueRule::text}, {GUMBO_TAG_IMG});
    p.allow({"width", valueRule::integer}, {GUMBO_TAG_IMG});
    p.allow({"height", valueRule::integer}, {GUMBO_TAG_IMG});
    // Checked like a link, but it does not count as the element's address in writeStartTag, so a
    // quote with a refused cite is still written.
    p.allow({"cite", valueRule::url}, {GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_Q});
    p.allow({"start", valueRule::integer}, {GUMBO_TAG_OL});
    p.allow({"align", valueRule::align}, {GUMBO_TAG_TH, GUMBO_TAG_TD});
    p.allow({"colspan", valueRule::integer}, {GUMBO_TAG_TH, GUMBO_TAG_TD});
    p.allow({"rowspan", valueRule::integer}, {GUMBO_TAG_TH, GUMBO_TAG_TD});
    p.allow({"class", valueRule::className},
            {GUMBO_TAG_SPAN, GUMBO_TAG_PRE, GUMBO_TAG_CODE, GUMBO_TAG_DIV, GUMBO_TAG_STRONG});
    p.allow({"aria-hidden", valueRule::ariaTrue}, {GUMBO_TAG_SPAN});
    return p;
}

const policy& sanitizer() {
    // A local static is initialised once even when threads race to the first call, and being const
    // it can then be read by all of them without a lock.
    static const policy p = newSanitizer();
    return p;
}

bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isControlOrSpace(char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for 0x20
    // and below; as unsigned it is 195.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
}

// True for an empty string, so a rule that needs content has to test for that itself.
template <class Pred>
bool all(std::string_view s, Pred pred) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

// A link or image address: what the browser would use (C0 controls and blanks
// trimmed, tabs and line breaks removed), refused when it names a scheme other
// than http, https or mailto. The scheme is looked for with every control
// character and blank taken out, so "jav\tascript:" and " JaVaScRiPt:" are
// caught however they are spelled.
std::optional<std::string> safeAddress(std::string_view value) {
    while (!value.empty() && isControlOrSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && isControlOrSpace(value.back())) value.remove_suffix(1);
    // address is what gets returned, probe serves only the scheme test: "/a b\tc" gives the
    // address "/a bc" and the probe "/abc".
    std::string address, probe;
    for (char c : value) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        address.push_back(c);
        if (!isControlOrSpace(c)) probe.push_back(c);
    }
    if (address.empty()) return std::nullopt;

    // A scheme starts with a letter, so "/x", "#top" and "?q=a:b" skip the test and pass as
    // relative addresses.
    if (!probe.empty() && isASCIIAlpha(probe.front())) {
        std::size_t i = 1;
        while (i < probe.size() && (isASCIIAlpha(probe[i]) || isASCIIDigit(probe[i]) || probe[i] == '+' ||
                                    probe[i] == '-' || probe[i] == '.'))
            ++i;
        // Only a colon that directly ends the run of scheme characters makes a scheme: "data:x"
        // stops at index 4 and yields "data", which is refused, while "docs/a:b" stops at the
        // slash and is relative.
        if (i < probe.size() && probe[i] == ':') {
            auto scheme = std::string_view(probe).substr(0, i);
            if (!platform::equalFoldASCII(scheme, "http") && !platform::equalFoldASCII(scheme, "https") &&
                !platform::equalFoldASCII(scheme, "mailto"))
                return std::nullopt;
        }
    }
    return address;
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> choices) {
    for (auto c : choices)
        if (platform::equalFoldASCII(value, c)) return true;
    return false;
}

// Whether an allowed attribute keeps its value; a url value may be rewritten
// into `address`.
bool checkValue(valueRule rule, std::string_view value, std::optional<std::string>& address) {
    // Only the url case fills address; for the others it stays empty, which tells writeStartTag to
    // write the value as it came.
    switch (rule) {
        case valueRule::text: return true;
        case valueRule::url: address = safeAddress(value); return address.has_value();
        // Nine digits reach at most 999999999, which fits a signed 32-bit integer. Signs and units
        // fail, so "-1" and "50%" are dropped.
        case valueRule::integer: return !value.empty() && value.size() <= 9 && all(value, isASCIIDigit);
        case valueRule::className:
            return all(value,
                       [](char c) { return isASCIIAlpha(c) || isASCIIDigit(c) || c == '_' || c == '-' || c == ' '; });
        case valueRule::ariaTrue: return value == "true";
        case valueRule::align: return isOneOf(value, {"left", "center", "right", "justify"});
        case valueRule::dir: return isOneOf(value, {"ltr", "rtl", "auto"});
        case valueRule::lang:
            return !value.empty() && value.size() <= 35 &&
                   all(value, [](char c) { return isASCIIAlpha(c) || isASCIIDigit(c) || c == '-'; });
    }
    return false;
}

const attrRule* findRule(const std::vector<attrRule>& rules, std::string_view name) {
    for (const auto& r : rules)
        if (r.name == name) return &r;
    return nullptr;
}

}  // namespace

treatment treatmentOf(GumboTag tag) { return sanitizer().treatments[tag]; }

// Covers the void elements that newSanitizer keeps; keeping another one there means adding it here
// too.
bool isVoid(GumboTag tag) {
    return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_COL ||
           tag == GUMBO_TAG_WBR;
}

bool writeStartTag(std::string& out, GumboTag tag, std::span<const AttrView> attrs) {
    const policy& pol = sanitizer();
    // The tag is written straight into the output before it is known whether it will stand, so
    // this marks where to cut back to.
    const std::size_t start = out.size();
    out.push_back('<');
    out.append(gumbo_normalized_tagname(tag));
    bool hasAddress = false;
    for (const auto& a : attrs) {
        // The tag's own rules come before the global ones, so a tag can have a stricter or looser
        // rule for a name that is also global.
        const attrRule* rule = findRule(pol.attrs[tag], a.name);
        if (!rule) rule = findRule(pol.global, a.name);
        if (!rule) continue;
        std::optional<std::string> address;
        if (!checkValue(rule->rule, a.value, address)) continue;
        // Reached only after the value has passed, so a refused href leaves the link without an
        // address.
        if (rule->rule == valueRule::url && (a.name == "href" || a.name == "src")) hasAddress = true;
        out.push_back(' ');
        out.append(a.name);
        out.append("=\"");
        html::escapeInto(out, address ? std::string_view(*address) : a.value);
        out.push_back('"');
    }
    // Taking back the partial tag leaves the output exactly as it was on entry, and false tells
    // the caller that no start tag was written.
    if ((tag == GUMBO_TAG_A || tag == GUMBO_TAG_IMG) && !hasAddress) {
        out.resize(start);
        return false;
    }
    // No rule allows rel, so one in the input has already been dropped and this cannot become a
    // duplicate.
    if (tag == GUMBO_TAG_A) out.append(" rel=\"nofollow noopener\"");
    out.push_back('>');
    return true;
}

}  // namespace tamsel::web::sanitize
