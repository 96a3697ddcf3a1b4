#include "web/markdown.hpp"

#include <algorithm>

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
    bool large = false;
    auto page = cache().page(source, [&large](std::string_view text) {
        auto made = markdown::renderPage(text);
        large = std::max(text.size(), made ? made->size() : 0) >= platform::kLargeWorkBytes;
        return made;
    });
    // After the render's buffers and the answer holding its page are freed.
    if (large) platform::giveMemoryBackSoon();
    if (!page) return platform::fail(std::move(page).error());
    return html::SafeHTML(std::move(*page));
}

}  // namespace tamsel::web
