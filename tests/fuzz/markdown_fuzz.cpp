// Chapter Markdown from administrators (and the editor's preview) through the
// guards, the converter with its callouts and highlighting, and the sanitiser.
// scripts/run-fuzzers gives this target a short time-out per input, so that a
// shape whose cost grows faster than its size is a finding.

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "html_checks.hpp"
#include "web/markdown.hpp"
#include "web/markdown/pipeline.hpp"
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
    // The first highlighted block loads the syntax definitions; that is no input's cost.
    (void)tamsel::web::RenderMarkdown("```python\nx = 1\n```\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace md = tamsel::web::markdown;
    const std::string text(tamsel::fuzz::text(data, size));
    // Through the same entry point as the server's pages. The converter's HTML
    // always takes the sanitiser's one pass, never the tree, and no text makes
    // a page much larger than itself.
    const auto stages = md::renderStages(text);
    FUZZ_CHECK(stages.has_value());
    FUZZ_CHECK(!stages->neededTree);
    FUZZ_CHECK(stages->page.size() <= 64 * text.size() + 64 * 1024);

    auto rendered = tamsel::web::RenderMarkdown(text);
    if (!rendered) return 0;
    FUZZ_CHECK(rendered->str() == stages->page);
    // The converter's structure passes the sanitiser unchanged: a second pass
    // takes only the names away.
    tamsel::fuzz::checkTags(rendered->str());
    const auto bare = withoutRegionNames(rendered->str());
    FUZZ_CHECK(tamsel::fuzz::asParsed(tamsel::web::SanitizeHTML(rendered->str()).str()) ==
               tamsel::fuzz::asParsed(bare));
    return 0;
}
