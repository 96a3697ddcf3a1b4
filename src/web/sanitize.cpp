#include "web/sanitize.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gumbo.h>

#include "platform/strings.hpp"

namespace tamsel::web {
namespace {

enum class treatment : unsigned char {
    unwrap,  // drop the tags, keep the content (the default for every element)
    keep,
    drop,  // drop the element with everything inside it
};

enum class valueRule : unsigned char { text, url, integer, className, ariaTrue, align, dir, lang };

struct attrRule {
    std::string_view name;
    valueRule rule;
};

struct policy {
    std::array<treatment, GUMBO_TAG_LAST + 1> treatments{};
    std::array<std::vector<attrRule>, GUMBO_TAG_LAST + 1> attrs;
    std::vector<attrRule> global;

    void keep(std::initializer_list<GumboTag> tags) {
        for (auto t : tags) treatments[t] = treatment::keep;
    }
    void drop(std::initializer_list<GumboTag> tags) {
        for (auto t : tags) treatments[t] = treatment::drop;
    }
    void allow(attrRule rule, std::initializer_list<GumboTag> tags) {
        for (auto t : tags) attrs[t].push_back(rule);
    }
};

// The stock user-content policy, widened for our own markup: class names from
// the highlighter and the callouts, and the callout icon's aria-hidden.
policy newSanitizer() {
    policy p;
    p.keep({GUMBO_TAG_A,      GUMBO_TAG_ABBR,   GUMBO_TAG_ACRONYM, GUMBO_TAG_B,    GUMBO_TAG_BDI,
            GUMBO_TAG_BDO,    GUMBO_TAG_BR,     GUMBO_TAG_CITE,    GUMBO_TAG_CODE, GUMBO_TAG_DEL,
            GUMBO_TAG_DFN,    GUMBO_TAG_EM,     GUMBO_TAG_I,       GUMBO_TAG_INS,  GUMBO_TAG_KBD,
            GUMBO_TAG_MARK,   GUMBO_TAG_Q,      GUMBO_TAG_S,       GUMBO_TAG_SAMP, GUMBO_TAG_SMALL,
            GUMBO_TAG_SPAN,   GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG,  GUMBO_TAG_SUB,  GUMBO_TAG_SUP,
            GUMBO_TAG_TT,     GUMBO_TAG_U,      GUMBO_TAG_VAR,     GUMBO_TAG_WBR});
    p.keep({GUMBO_TAG_P, GUMBO_TAG_DIV, GUMBO_TAG_HR, GUMBO_TAG_PRE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_FIGURE,
            GUMBO_TAG_FIGCAPTION, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5,
            GUMBO_TAG_H6});
    p.keep({GUMBO_TAG_UL, GUMBO_TAG_OL, GUMBO_TAG_LI, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_DD});
    p.keep({GUMBO_TAG_TABLE, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_COL, GUMBO_TAG_THEAD,
            GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT, GUMBO_TAG_TR, GUMBO_TAG_TH, GUMBO_TAG_TD});
    p.keep({GUMBO_TAG_IMG});

    // Executable, styling, embedding and form-field content goes with its element
    // (SVG and MathML too: see the namespace check in SanitizeHTML).
    p.drop({GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_IFRAME,
            GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET, GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOEMBED, GUMBO_TAG_OBJECT,
            GUMBO_TAG_EMBED, GUMBO_TAG_APPLET, GUMBO_TAG_TITLE, GUMBO_TAG_XMP, GUMBO_TAG_PLAINTEXT,
            GUMBO_TAG_TEXTAREA, GUMBO_TAG_SELECT, GUMBO_TAG_INPUT, GUMBO_TAG_BUTTON});

    p.global = {{"title", valueRule::text}, {"lang", valueRule::lang}, {"dir", valueRule::dir}};
    p.allow({"href", valueRule::url}, {GUMBO_TAG_A});
    p.allow({"src", valueRule::url}, {GUMBO_TAG_IMG});
    p.allow({"alt", valueRule::text}, {GUMBO_TAG_IMG});
    p.allow({"width", valueRule::integer}, {GUMBO_TAG_IMG});
    p.allow({"height", valueRule::integer}, {GUMBO_TAG_IMG});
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
    static const policy p = newSanitizer();
    return p;
}

bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isControlOrSpace(char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
}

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
    std::string address, probe;
    for (char c : value) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        address.push_back(c);
        if (!isControlOrSpace(c)) probe.push_back(c);
    }
    if (address.empty()) return std::nullopt;

    if (!probe.empty() && isASCIIAlpha(probe.front())) {
        std::size_t i = 1;
        while (i < probe.size() &&
               (isASCIIAlpha(probe[i]) || isASCIIDigit(probe[i]) || probe[i] == '+' || probe[i] == '-' || probe[i] == '.'))
            ++i;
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

// The value to write for an allowed attribute, or nullopt to drop it.
std::optional<std::string> checkValue(valueRule rule, std::string_view value) {
    switch (rule) {
        case valueRule::text:
            return std::string(value);
        case valueRule::url:
            return safeAddress(value);
        case valueRule::integer:
            if (value.empty() || value.size() > 9 || !all(value, isASCIIDigit)) return std::nullopt;
            return std::string(value);
        case valueRule::className:
            if (!all(value, [](char c) { return isASCIIAlpha(c) || isASCIIDigit(c) || c == '_' || c == '-' || c == ' '; }))
                return std::nullopt;
            return std::string(value);
        case valueRule::ariaTrue:
            if (value != "true") return std::nullopt;
            return std::string(value);
        case valueRule::align:
            if (!isOneOf(value, {"left", "center", "right", "justify"})) return std::nullopt;
            return std::string(value);
        case valueRule::dir:
            if (!isOneOf(value, {"ltr", "rtl", "auto"})) return std::nullopt;
            return std::string(value);
        case valueRule::lang:
            if (value.empty() || value.size() > 35 || !all(value, [](char c) { return isASCIIAlpha(c) || isASCIIDigit(c) || c == '-'; }))
                return std::nullopt;
            return std::string(value);
    }
    return std::nullopt;
}

const attrRule* findRule(const std::vector<attrRule>& rules, std::string_view name) {
    for (const auto& r : rules)
        if (r.name == name) return &r;
    return nullptr;
}

bool isVoid(GumboTag tag) {
    return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_COL ||
           tag == GUMBO_TAG_WBR;
}

// Writes the start tag with its allowed attributes. A link without a usable
// address is no link and an image without one is nothing: both answer false
// and are unwrapped instead.
bool writeStartTag(std::string& out, const policy& pol, const GumboElement& el, std::string_view name) {
    std::string attrs;
    bool hasAddress = false;
    for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
        std::string_view attrName = a->name;
        const attrRule* rule = findRule(pol.attrs[el.tag], attrName);
        if (!rule) rule = findRule(pol.global, attrName);
        if (!rule) continue;
        auto value = checkValue(rule->rule, a->value);
        if (!value) continue;
        if (rule->rule == valueRule::url && (attrName == "href" || attrName == "src")) hasAddress = true;
        attrs.push_back(' ');
        attrs.append(attrName);
        attrs.append("=\"");
        html::escapeInto(attrs, *value);
        attrs.push_back('"');
    }
    if ((el.tag == GUMBO_TAG_A || el.tag == GUMBO_TAG_IMG) && !hasAddress) return false;
    if (el.tag == GUMBO_TAG_A) attrs.append(" rel=\"nofollow noopener\"");

    out.push_back('<');
    out.append(name);
    out.append(attrs);
    out.push_back('>');
    return true;
}

class parsedFragment {
public:
    explicit parsedFragment(std::string_view html) {
        options_.fragment_context = GUMBO_TAG_DIV;
        options_.fragment_namespace = GUMBO_NAMESPACE_HTML;
        options_.max_errors = 0;  // the error list is never read
        output_ = gumbo_parse_with_options(&options_, html.data(), html.size());
    }
    ~parsedFragment() { gumbo_destroy_output(&options_, output_); }
    parsedFragment(const parsedFragment&) = delete;
    parsedFragment& operator=(const parsedFragment&) = delete;

    // The nodes of the fragment (the children of gumbo's synthetic root).
    [[nodiscard]] const GumboVector& nodes() const { return output_->root->v.element.children; }

private:
    GumboOptions options_ = kGumboDefaultOptions;
    GumboOutput* output_ = nullptr;
};

}  // namespace

html::SafeHTML SanitizeHTML(std::string_view input) {
    const policy& pol = sanitizer();
    parsedFragment doc(input);

    std::string out;
    out.reserve(input.size());
    // An explicit stack instead of recursion: the depth is the input's.
    struct frame {
        const GumboVector* children;
        unsigned next;
        const char* closeTag;
    };
    std::vector<frame> stack{{&doc.nodes(), 0, nullptr}};
    // The parser drops a line break right after <pre>: text that starts the
    // written content of a <pre> with one, whether it was the element's own
    // first text or that of an element unwrapped inside it, gets a second so
    // that the output parsed again keeps it.
    std::size_t preContent = std::string::npos;
    while (!stack.empty()) {
        frame& f = stack.back();
        if (f.next == f.children->length) {
            if (f.closeTag) out.append("</").append(f.closeTag).append(">");
            stack.pop_back();
            continue;
        }
        const auto* node = static_cast<const GumboNode*>(f.children->data[f.next++]);
        switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
                if (out.size() == preContent && node->v.text.text[0] == '\n') out.push_back('\n');
                html::escapeInto(out, node->v.text.text);
                break;
            case GUMBO_NODE_ELEMENT: {
                const GumboElement& el = node->v.element;
                // SVG and MathML elements go with everything inside them.
                if (el.tag_namespace != GUMBO_NAMESPACE_HTML) break;
                auto how = pol.treatments[el.tag];
                if (how == treatment::drop) break;
                const char* name = gumbo_normalized_tagname(el.tag);
                if (how == treatment::keep && writeStartTag(out, pol, el, name)) {
                    if (el.tag == GUMBO_TAG_PRE) preContent = out.size();
                    if (!isVoid(el.tag)) stack.push_back({&el.children, 0, name});
                } else {
                    stack.push_back({&el.children, 0, nullptr});
                }
                break;
            }
            default:  // comments, CDATA, templates
                break;
        }
    }
    return html::SafeHTML(std::move(out));
}

}  // namespace tamsel::web
