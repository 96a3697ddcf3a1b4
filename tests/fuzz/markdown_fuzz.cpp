// Chapter Markdown from administrators (and the editor's preview) through the
// converter, the callout transform, the highlighter and the sanitiser.

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "html_checks.hpp"
#include "web/markdown.hpp"
#include "web/sanitize.hpp"

namespace {

// The output without the names RenderMarkdown gives its scrolling boxes after
// sanitising, which a second pass of the sanitiser takes away again.
std::string withoutRegionNames(std::string_view html) {
    static constexpr std::string_view names = " tabindex=\"0\" role=\"region\" aria-label=\"";
    std::string out;
    for (auto at = html.find(names); at != std::string_view::npos; at = html.find(names)) {
        out.append(html.substr(0, at));
        const auto close = html.find('"', at + names.size());
        FUZZ_CHECK(close != std::string_view::npos);
        html.remove_prefix(close + 1);
    }
    out.append(html);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tamsel::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rendered = tamsel::web::RenderMarkdown(tamsel::fuzz::text(data, size));
    if (!rendered) return 0;
    // The converter's structure passes the sanitiser unchanged: a second pass
    // takes only the names away.
    tamsel::fuzz::checkTags(rendered->str());
    const auto bare = withoutRegionNames(rendered->str());
    FUZZ_CHECK(tamsel::fuzz::asParsed(tamsel::web::SanitizeHTML(rendered->str()).str()) ==
               tamsel::fuzz::asParsed(bare));
    return 0;
}
