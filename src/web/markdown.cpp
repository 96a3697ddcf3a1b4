#include "web/markdown.hpp"

#include "platform/log.hpp"
#include "web/markdown/convert.hpp"
#include "web/markdown/delimiter_rows.hpp"
#include "web/markdown/guards.hpp"
#include "web/markdown/input.hpp"
#include "web/markdown/render_cache.hpp"
#include "web/markdown/scroll_regions.hpp"
#include "web/sanitize.hpp"
#include "web/sanitize_readers.hpp"

namespace tamsel::web {
namespace {

markdown::renderCache& cache() {
    static markdown::renderCache c(32u << 20);
    return c;
}

// The converter's HTML is of the kind the sanitiser reads in one pass; should
// it ever not be, the page is still made safe, by the full parse.
std::string sanitized(std::string_view html) {
    if (auto out = sanitize::sanitizeStream(html)) return std::move(*out);
    platform::log::error("markdown: converted HTML needed the sanitiser's tree", {{"bytes", html.size()}});
    return SanitizeHTML(html).str();
}

}  // namespace

platform::Result<html::SafeHTML> RenderMarkdown(std::string_view source) {
    const std::string key = markdown::renderCache::keyOf(source);
    if (auto hit = cache().find(key)) return html::SafeHTML(std::move(*hit));

    const markdown::guardedText text =
        markdown::guarded(markdown::withWideDelimiterRows(markdown::normalizedText(source)));
    std::string converted = TRY(markdown::convert(text.text, text.parseFlags));
    std::string out = markdown::withScrollRegions(sanitized(converted));
    cache().keep(key, out);
    return html::SafeHTML(std::move(out));
}

}  // namespace tamsel::web
