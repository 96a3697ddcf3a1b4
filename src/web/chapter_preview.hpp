#pragma once
// The one component through which rendered chapter bodies reach a page.

#include "web/html.hpp"

namespace tamsel::web {

// div "markdown-body" holding `body` as it stands. Only RenderMarkdown's
// result fits: SafeHTML is what the sanitiser makes.
void ChapterPreview(html::Writer& w, const html::SafeHTML& body);
// The same div around what `body` writes (a body the answer places itself).
void ChapterPreview(html::Writer& w, html::ChildrenRef body);

}  // namespace tamsel::web
