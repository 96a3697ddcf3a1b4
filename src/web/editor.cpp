/*
 * Writes the chapter editor's markup, whose htmx attributes decide which part of the page each
 * answer replaces. Adding, moving or deleting a chapter replaces the whole split, opening one from
 * the sidebar fills just the content pane, an image upload replaces the form, and a preview fills
 * its own tab. The ids written here are the targets named by other elements here, so an id and its
 * targets must change together. The handlers reuse the same functions for fragments, which is why
 * the pane's wrapper and its content are separate.
 */
#include "web/editor.hpp"

#include <algorithm>

#include "services/edit_version.hpp"
#include "web/frame.hpp"
#include "web/lesson_admin.hpp"
#include "web/reading.hpp"

namespace tamsel::web {

namespace {

// Must match the id that ChapterEditorSplit writes. The swaps that use it replace the element
// itself, so the answer has to bring the same id again or the next click would find no target.
constexpr std::string_view kEditorTarget = "#chapter-editor";

// Marks the clicked row active before its pane loads; the answer only fills
// the pane, so the sidebar would otherwise keep the old mark.
constexpr std::string_view kActivateRow =
    "document.querySelectorAll('.chapter-row').forEach(function(r){r.classList.remove('active')}); "
    "this.classList.add('active')";

void moveButton(html::Writer& w, std::string_view movePath, std::int64_t chapterID, std::string_view title,
                std::string_view direction, std::string_view arrow, const std::string& name) {
    // The JSON is joined by hand, which holds as long as direction is a plain word such as "up"
    // and the id a number. Chapter 7 moved up sends {"direction":"up","active":"7"}, so the moved
    // chapter is the one the answer is asked to open.
    std::string vals = R"({"direction":")" + std::string(direction) + R"(","active":")" + itoa(chapterID) + R"("})";
    w.el("button",
         {{"type", "button"},
          {"class", "icon-btn"},
          {"title", title},
          {"hx-post", movePath},
          {"hx-vals", vals},
          {"hx-target", kEditorTarget},
          {"hx-swap", "outerHTML"},
          {"aria-label", name}},
         arrow);
}

// One chapter path serves all of the row's actions: GET on its /edit, POST on its /move, and
// DELETE on the path itself.
void sidebarRow(html::Writer& w, std::int64_t lessonID, const services::Chapter& chapter, std::int64_t activeID) {
    auto path = chapterPath(lessonID, chapter.ID);
    w.raw(R"(<div class="chapter-row-wrap">)");
    // The link goes nowhere by itself; hx-get does the loading. Scrolling the window to the top
    // matters for a row far down a long list, where the form would otherwise open out of view.
    w.open("a", {{"href", "#"},
                 {"class", chapterRowClass(chapter.ID, activeID)},
                 {"hx-get", path + "/edit"},
                 {"hx-target", "#chapter-content-pane"},
                 {"hx-swap", "innerHTML show:window:top"},
                 {"hx-on:htmx:before-request", kActivateRow}});
    w.el("span", {{"class", "chapter-row-title"}}, chapter.Title);
    w.close("a");
    w.raw(R"(<div class="chapter-row-actions">)");
    auto movePath = path + "/move";
    // The glyphs alone would be read as "up arrow"; the names say which chapter.
    moveButton(w, movePath, chapter.ID, "Move up", "up", "↑", "Move chapter up: " + chapter.Title);
    w.raw(" ");
    moveButton(w, movePath, chapter.ID, "Move down", "down", "↓", "Move chapter down: " + chapter.Title);
    w.raw(" ");
    w.el("button",
         {{"type", "button"},
          {"class", "icon-btn"},
          {"title", "Delete chapter"},
          {"hx-delete", path},
          {"hx-confirm", "Delete this chapter?"},
          {"hx-target", kEditorTarget},
          {"hx-swap", "outerHTML"},
          {"aria-label", "Delete chapter: " + chapter.Title}},
         "✕");
    w.raw("</div></div>");
}

}  // namespace

// activeID marks the sidebar row and active fills the pane, independently of each other, so a
// caller must take both from the same chapter.
void ChapterEditorSplit(html::Writer& w, std::int64_t lessonID, std::span<const services::Chapter> chapters,
                        std::int64_t activeID, const services::Chapter* active) {
    w.raw(R"(<div id="chapter-editor" class="split windows">)");
    ChapterSidebar(w, lessonID, chapters, activeID);
    ChapterContentPane(w, lessonID, active);
    w.raw("</div>");
}

void ChapterSidebar(html::Writer& w, std::int64_t lessonID, std::span<const services::Chapter> chapters,
                    std::int64_t activeID) {
    w.raw(R"(<div class="sidebar"><div class="lesson-title window-title">Chapters</div><div class="window-body">)");
    for (const auto& chapter : chapters) sidebarRow(w, lessonID, chapter, activeID);
    // Written after the rows even when there are none, since the notice in the empty pane sends
    // the reader here. The answer is the whole split with the new chapter passed as the active
    // one.
    w.open("form", {{"hx-post", platform::linkPath("/lessons/", lessonID, "/chapters")},
                    {"hx-target", kEditorTarget},
                    {"hx-swap", "outerHTML"},
                    {"style", "display:flex;flex-direction:row;gap:4px;margin-top:var(--sp-2)"}});
    w.raw(R"(<input type="text" name="title" placeholder="New chapter title" required )"
          R"(style="flex:1;font-size:0.85rem"> )"
          R"(<button type="submit" class="btn primary" style="padding:4px 10px;font-size:0.8rem">Add</button>)");
    w.raw("</form></div></div>");
}

void ChapterContentPane(html::Writer& w, std::int64_t lessonID, const services::Chapter* chapter) {
    w.raw(R"(<div id="chapter-content-pane" class="content">)");
    // Opening a chapter swaps the inside of this div, so that answer is ChapterPaneContent without
    // the wrapper; with it, a second element of the same id would be nested in the first.
    ChapterPaneContent(w, lessonID, chapter);
    w.raw("</div>");
}

void ChapterPaneContent(html::Writer& w, std::int64_t lessonID, const services::Chapter* chapter) {
    if (chapter) return ChapterEditorForm(w, lessonID, *chapter);
    w.raw(R"(<div class="window-title"><h2>Chapter</h2></div><div class="window-body">)"
          R"~(<p style="color:var(--text-secondary)">No chapters yet — add one from the sidebar to get started.</p>)~"
          R"(</div>)");
}

// Fits a chapter just as it was loaded, where the text shown and the version belong together. Text
// that differs from the stored chapter needs the overload below.
void ChapterEditorForm(html::Writer& w, std::int64_t lessonID, const services::Chapter& chapter) {
    ChapterEditorForm(w, lessonID, chapter, services::chapterVersion(chapter));
}

void ChapterEditorForm(html::Writer& w, std::int64_t lessonID, const services::Chapter& chapter,
                       std::string_view version) {
    auto path = chapterPath(lessonID, chapter.ID);
    // Leaves the form element open: the fields that follow belong to it, and the last line of this
    // function closes it. The reload settings name the same request and pane as a click on the
    // sidebar row.
    AutosaveForm(w, {.id = "chapter-form",
                     .verb = "hx-post",
                     .path = path,
                     .form = kChapterForm,
                     .reloadGet = path + "/edit",
                     .reloadTarget = "#chapter-content-pane",
                     .reloadSwap = "innerHTML",
                     .reloadSelect = ""});
    // Comes back with the posted form as "version", which HandleChapterAutosave passes on to
    // Chapters.Update.
    VersionField(w, kChapterForm, version);
    w.raw(R"(<div class="window-title" style="justify-content:space-between"><h2>Chapter</h2>)");
    SettingsStatus(w, std::nullopt, kChapterSaveStatus);
    w.raw(R"(</div><div class="window-body"><label>Title )");
    w.empty("input", {{"type", "text"}, {"name", "title"}, {"value", chapter.Title}});
    w.raw(R"(</label><div class="editor-tabs">)"
          R"(<input type="radio" name="mode" id="tab-write" checked> <label for="tab-write">Write</label> )");
    // Posts the enclosing form, so the preview shows the text as it stands in the form and not the
    // stored chapter. A radio button fires change when it becomes selected, so going back to Write
    // sends nothing and each return to Preview renders anew.
    w.empty("input", {{"type", "radio"},
                      {"name", "mode"},
                      {"id", "tab-preview"},
                      {"hx-post", path + "/preview"},
                      {"hx-trigger", "change"},
                      {"hx-include", "closest form"},
                      {"hx-target", "#chapter-preview-pane"},
                      {"hx-swap", "innerHTML"}});
    w.raw(R"( <label for="tab-preview">Preview</label><div class="tab-panel write">)");
    // The upload address is the one ChapterImageUpload posts to; the handler there answers JSON or
    // a new form depending on the Accept header.
    w.open("div", {{"id", "chapter-body-editor"}, {"class", "ace-editor"}, {"data-image-upload-url", path + "/images"}})
        .close("div");
    // The code editor above is what people type into; this copy is for the form only.
    w.raw(R"~(<textarea id="chapter-body-source" name="body" aria-label="Chapter body (Markdown)" tabindex="-1")~"
          R"( class="visually-hidden">)");
    // Body text cannot go through raw() here: HTML drops a newline directly after the textarea's
    // start tag, and a "</textarea>" in the text would end the field early.
    textareaText(w, chapter.Body);
    w.raw("</textarea>");
    // Tab indents inside the editor, so the way out has to be said.
    w.raw(R"(<p id="chapter-body-help" style="color:var(--text-secondary);font-size:0.85rem;margin:var(--sp-1) 0">)"
          R"(Tab indents inside the editor. To leave it from the keyboard, press Escape, then Tab; )"
          R"(press Enter to type in it again.</p>)");
    ChapterImageUpload(w, lessonID, chapter.ID);
    // Closes, in order, the write panel, the preview panel, the tabs, the window body and the form
    // opened by AutosaveForm.
    w.raw(R"(</div><div class="tab-panel preview" id="chapter-preview-pane"></div></div></div></form>)");
}

// Has to sit inside the chapter form, because it sends the closest form along with the file. That
// carries the unsaved title, body and version, from which the handler builds the replacement form;
// without them the swap would lose what was typed. The accept list merely guides the file dialog,
// and the server still decides what it takes.
void ChapterImageUpload(html::Writer& w, std::int64_t lessonID, std::int64_t chapterID) {
    w.raw(R"(<div class="image-upload"><label for="chapter-image-file" class="btn secondary">Add image</label> )");
    w.empty("input", {{"type", "file"},
                      {"id", "chapter-image-file"},
                      {"name", "file"},
                      {"accept", "image/png,image/jpeg,image/gif,image/webp"},
                      {"class", "visually-hidden"},
                      {"hx-post", chapterPath(lessonID, chapterID) + "/images"},
                      {"hx-trigger", "change"},
                      {"hx-include", "closest form"},
                      {"hx-encoding", "multipart/form-data"},
                      {"hx-target", "#chapter-form"},
                      {"hx-swap", "outerHTML"},
                      {"hx-indicator", "#image-upload-indicator"}});
    w.raw(R"( <span id="image-upload-indicator" class="htmx-indicator">Uploading…</span></div>)");
}

// 0 chapters give "2", 5 give "5" and 20 give "8". Clamping before the cast keeps the value small
// enough for any integer type.
std::string moveListSize(std::size_t chapters) {
    return itoa(static_cast<std::int64_t>(std::clamp<std::size_t>(chapters, 2, 8)));
}

}  // namespace tamsel::web
