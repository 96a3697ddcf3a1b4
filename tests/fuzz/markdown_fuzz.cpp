// Chapter Markdown from administrators (and the editor's preview) through the
// converter, the callout transform, the highlighter and the sanitiser.

#include "fuzz_support.hpp"
#include "html_checks.hpp"
#include "web/markdown.hpp"
#include "web/sanitize.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tamsel::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rendered = tamsel::web::RenderMarkdown(tamsel::fuzz::text(data, size));
    if (!rendered) return 0;
    tamsel::fuzz::checkStable(rendered->str());
    return 0;
}
