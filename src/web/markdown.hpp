#pragma once
// Markdown of chapter bodies to HTML that is safe to place into a page.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "web/html.hpp"
#include "web/markdown/render_cache.hpp"

namespace tamsel::services {
class PageStore;
}

namespace tamsel::web {

// Converts `markdown` and sanitises the result (SanitizeHTML):
//  - CommonMark with the GFM tables, strikethrough, autolinks and task lists;
//    raw HTML in the text is not passed through, soft line breaks stay soft,
//    headings get no ids;
//  - a block quote whose first line is [!NOTE], [!TIP], [!IMPORTANT], [!WARNING]
//    or [!CAUTION] (any letter case, blanks around it allowed) becomes a callout:
//      <div class="callout SEVERITY"><span class="callout-icon" aria-hidden="true">ICON</span>
//      <div class="callout-body"><strong class="callout-label">LABEL</strong>…body…</div></div>
//    quotes nested in a callout stay quotes;
//  - fenced code in a language the highlighter knows is highlighted (HighlightCode);
//  - boxes that may scroll sideways are named tab stops, added after sanitising:
//    each pre gets tabindex="0" role="region" aria-label="Code block N", each
//    table is wrapped in <div class="table-scroll" tabindex="0" role="region"
//    aria-label="Table N">, N counting from 1 in the text.
// Nesting deeper than markdown::maxDrawnDepth is drawn as text of the block it
// stands in. The time taken grows linearly with the text's size whatever its
// shape (see web/markdown/guards.hpp), and results are kept by their source
// within a fixed memory budget and in the page store (KeepPagesIn), so a
// second view of a text costs no render. Safe to call from any number of threads.
platform::Result<html::SafeHTML> RenderMarkdown(std::string_view markdown);

// The same page as the render cache keeps it and shares it with every answer
// that sends it: no copy of its own.
platform::Result<markdown::sharedPage> RenderChapter(std::string_view markdown);

// RenderChapter for a request that waits holding no thread, of the text
// known as `name` (a name new at every change of the text): `done` gets the
// page at once when it is kept, else from one of the renderers' own threads,
// where `read` reads the text, once the store has its page or it is rendered
// there; an error when the read fails or the renderers are too far behind to
// take it. A text of many MiB is thus read and digested only when its page
// must be had, and never on the thread of the request.
void RenderChapterLater(const std::string& name, markdown::renderCache::textReader read,
                        std::function<void(platform::Result<markdown::sharedPage>)> done);

// Ends the renderers' threads, once the renders under way are done (a render
// asked for later starts them again): before the process exits, whose
// libraries a render still running would use as they are torn down.
void StopRenders();

// From now on rendered pages are kept in `store` too, and looked for there
// before a text is rendered (none: in memory only). The store's version
// names the build and kRendererRevision.
void KeepPagesIn(std::shared_ptr<services::PageStore> store);

// Raised with every change to what a text renders to, so that no page
// rendered before it is taken for one of the new renderer's.
inline constexpr std::string_view kRendererRevision = "2";

}  // namespace tamsel::web
