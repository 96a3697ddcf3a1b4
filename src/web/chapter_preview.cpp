/*
 * Both overloads produce one wrapper div; the SafeHTML one hands its body on as a callback.
 */
#include "web/chapter_preview.hpp"

namespace tamsel::web {

void ChapterPreview(html::Writer& w, const html::SafeHTML& body) {
    ChapterPreview(w, [&](html::Writer& inner) { inner.html(body); });
}

void ChapterPreview(html::Writer& w, html::ChildrenRef body) { w.el("div", {{"class", "markdown-body"}}, body); }

}  // namespace tamsel::web
