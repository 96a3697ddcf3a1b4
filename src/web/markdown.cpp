#include "web/markdown.hpp"

#include "platform/memory_return.hpp"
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
    auto page = cache().page(source, markdown::renderPage);
    // A large page, rendered or inflated, leaves its buffers' share in the
    // heap's arenas once it and the answer holding it are freed.
    if (source.size() >= platform::kLargeWorkBytes || (page && page->size() >= platform::kLargeWorkBytes))
        platform::giveMemoryBackSoon();
    if (!page) return platform::fail(std::move(page).error());
    return html::SafeHTML(std::move(*page));
}

}  // namespace tamsel::web
