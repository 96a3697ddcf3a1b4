#include "web/markdown.hpp"

#include "web/markdown/pipeline.hpp"
#include "web/markdown/render_cache.hpp"

namespace tamsel::web {
namespace {

markdown::renderCache& cache() {
    static markdown::renderCache c(32u << 20);
    return c;
}

}  // namespace

platform::Result<html::SafeHTML> RenderMarkdown(std::string_view source) {
    const std::string key = markdown::renderCache::keyOf(source);
    if (auto hit = cache().find(key)) return html::SafeHTML(std::move(*hit));
    std::string out = TRY(markdown::renderPage(source));
    cache().keep(key, out);
    return html::SafeHTML(std::move(out));
}

}  // namespace tamsel::web
