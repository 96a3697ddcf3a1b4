// The sanitiser on its own, with HTML of any shape (RenderMarkdown only ever
// hands it what the Markdown converter writes).

#include "fuzz_support.hpp"
#include "html_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto once = tamsel::web::SanitizeHTML(tamsel::fuzz::text(data, size));
    tamsel::fuzz::checkSanitized(once.str());
    return 0;
}
