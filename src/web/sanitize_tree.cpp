#include <vector>

#include <gumbo.h>

#include "web/html.hpp"
#include "web/sanitize_policy.hpp"
#include "web/sanitize_readers.hpp"

namespace tamsel::web::sanitize {
namespace {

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

bool startTag(std::string& out, const GumboElement& el, std::vector<AttrView>& attrs) {
    attrs.clear();
    for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE) attrs.push_back({a->name, a->value});
    }
    return writeStartTag(out, el.tag, attrs);
}

}  // namespace

std::string sanitizeTree(std::string_view input) {
    parsedFragment doc(input);

    std::string out;
    out.reserve(input.size());
    std::vector<AttrView> attrs;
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
                auto how = treatmentOf(el.tag);
                if (how == treatment::drop) break;
                if (how == treatment::keep && startTag(out, el, attrs)) {
                    if (el.tag == GUMBO_TAG_PRE) preContent = out.size();
                    if (!isVoid(el.tag)) stack.push_back({&el.children, 0, gumbo_normalized_tagname(el.tag)});
                } else {
                    stack.push_back({&el.children, 0, nullptr});
                }
                break;
            }
            default:  // comments, CDATA, templates
                break;
        }
    }
    return out;
}

}  // namespace tamsel::web::sanitize
