#include "web/markdown/scroll_regions.hpp"

namespace tamsel::web::markdown {
namespace {

// Whether `html` opens with the start tag of element `name`.
bool opensElement(std::string_view html, std::string_view name) {
    if (!html.starts_with('<') || !html.substr(1).starts_with(name)) return false;
    const std::size_t after = 1 + name.size();
    return after < html.size() && (html[after] == '>' || html[after] == ' ');
}

}  // namespace

// Code blocks keep their lines and tables their words, so either may be wider
// than the page and scroll sideways. A box that scrolls must be a tab stop to
// scroll from the keyboard, and a tab stop needs a name. Names are numbered,
// as landmarks of one kind need names of their own.
std::string withScrollRegions(std::string_view html) {
    static constexpr std::string_view region = " tabindex=\"0\" role=\"region\" aria-label=\"";
    static constexpr std::string_view tableEnd = "</table>";
    std::string out;
    out.reserve(html.size() + 1024);
    int codeBlocks = 0, tables = 0;
    std::size_t copied = 0;
    for (auto lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
        const auto tag = html.substr(lt);
        if (opensElement(tag, "pre")) {
            const std::size_t name = lt + std::string_view("<pre").size();
            out.append(html.substr(copied, name - copied));
            out.append(region).append("Code block ").append(std::to_string(++codeBlocks)).append("\"");
            copied = name;
        } else if (opensElement(tag, "table")) {
            out.append(html.substr(copied, lt - copied));
            out.append("<div class=\"table-scroll\"").append(region);
            out.append("Table ").append(std::to_string(++tables)).append("\">");
            copied = lt;
        } else if (tag.starts_with(tableEnd)) {
            const std::size_t end = lt + tableEnd.size();
            out.append(html.substr(copied, end - copied)).append("</div>");
            copied = end;
        }
    }
    out.append(html.substr(copied));
    return out;
}

}  // namespace tamsel::web::markdown
