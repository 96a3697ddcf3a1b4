#include "web/chapter_preview.hpp"

namespace tamsel::web {

void ChapterPreview(html::Writer& w, const html::SafeHTML& body) {
    w.open("div", {{"class", "markdown-body"}}).html(body).close("div");
}

}  // namespace tamsel::web
