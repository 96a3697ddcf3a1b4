// Chapter Markdown from administrators (and the editor's preview) through the
// guards, the converter with its callouts and highlighting, and the sanitiser.
// scripts/run-fuzzers gives this target a short time-out per input, so that a
// shape whose cost grows faster than its size is a finding.

#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "guard_checks.hpp"
#include "html_checks.hpp"
#include "web/markdown.hpp"
#include "web/markdown/convert.hpp"
#include "web/markdown/input.hpp"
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
    // always takes the sanitiser's one pass, never the tree, and no page
    // passes the pipeline's bound.
    const auto stages = md::renderStages(text);
    FUZZ_CHECK(stages.has_value());
    FUZZ_CHECK(!stages->neededTree);
    FUZZ_CHECK(stages->page.size() <= md::maxPageBytes(text.size()));

    // The bracket guard counts at least the lines md4c walks, with the tables
    // md4c converts with and without them.
    const std::string normalized = md::normalizedText(text);
    for (const unsigned flags : {md::defaultParseFlags(), md::withoutTables(md::defaultParseFlags())}) {
        const auto under = tamsel::fuzz::underchargedBracket(normalized, flags);
        if (under)
            std::fprintf(stderr, "bracket at %zu charged with %zu lines, md4c walks %zu\n", under->at,
                         under->guardLines, under->md4cLines);
        FUZZ_CHECK(!under);
    }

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
