/*
 * Renders the section for moving or copying a lesson's chapters into another lesson. The outer div
 * is written in every case; inside it goes either a message saying why nothing can be transferred
 * or the form. The form's two buttons send the same fields to different addresses, and htmx puts
 * the answer in place of the chapter editor.
 */
#include "web/transfer.hpp"

#include <string>

#include "web/editor.hpp"
#include "web/frame.hpp"

namespace tamsel::web {

namespace {

// Expects both spans to be non-empty; the caller writes a message instead when either is empty.
void transferForm(html::Writer& w, std::int64_t lessonID, std::span<const services::Chapter> chapters,
                  std::span<const services::Lesson> targets) {
    // Keep the trailing slash: the buttons append "move-to" and "copy-to" straight to this base.
    auto base = platform::linkPath("/lessons/", lessonID, "/chapters/");
    w.raw(R"(<form id="move-chapter-form" style="display:flex;flex-direction:column;gap:var(--sp-2);max-width:40rem">)"
          R"(<div class="move-grid"><label for="move-chapter-ids">Chapters )");
    w.open("select", {{"id", "move-chapter-ids"},
                      {"name", "chapterId"},
                      html::flag("multiple"),
                      {"size", moveListSize(chapters.size())},
                      {"class", "multi-select"}});
    for (const auto& chapter : chapters) w.el("option", {{"value", itoa(chapter.ID)}}, chapter.Title);
    // The placeholder starts selected but is disabled, so no target is preselected and it cannot
    // be picked again.
    w.raw(R"(</select></label> <label for="move-target-id">Target lesson )"
          R"(<select id="move-target-id" name="targetLessonId" required>)"
          R"(<option value="" disabled selected>Choose lesson…</option> )");
    for (const auto& lesson : targets) w.el("option", {{"value", itoa(lesson.ID)}}, lesson.Title);
    w.raw(R"(</select></label></div><p class="muted">Ctrl/Cmd-click to pick several chapters, Shift-click for a)"
          R"( range. Move or copy appends them to the end of the target lesson in their current order, images)"
          R"( included. Moving also resets students' completion of them; copying leaves this lesson untouched.</p>)"
          R"(<div class="row">)");
    // Type "button" prevents a native form submit, leaving the request to htmx. "outerHTML"
    // replaces the editor element itself, so the answer must bring a new #chapter-editor for later
    // clicks to have a target. Unlike Copy, this asks first because completion is lost.
    w.el("button",
         {{"type", "button"},
          {"class", "btn primary"},
          {"hx-post", base + "move-to"},
          {"hx-include", "#move-chapter-form"},
          {"hx-target", "#chapter-editor"},
          {"hx-swap", "outerHTML"},
          {"hx-confirm", "Move the ticked chapters to the other lesson? Students' completion of them is reset."}},
         "Move");
    w.raw(" ");
    w.el("button",
         {{"type", "button"},
          {"class", "btn"},
          {"hx-post", base + "copy-to"},
          {"hx-include", "#move-chapter-form"},
          {"hx-target", "#chapter-editor"},
          {"hx-swap", "outerHTML"}},
         "Copy");
    w.raw("</div></form>");
}

}  // namespace

void MoveChapterSection(html::Writer& w, std::int64_t lessonID, std::span<const services::Chapter> chapters,
                        std::span<const services::Lesson> targets, bool outOfBand) {
    // With outOfBand set, htmx swaps this div for the one on the page with the same id, so the
    // section can travel along with another answer.
    w.open("div",
           {{"id", "move-chapter-section"}, {"class", "window"}, html::when(outOfBand, {"hx-swap-oob", "true"})});
    w.raw(R"(<div class="window-title">Move or copy chapters to another lesson</div><div class="window-body">)");
    // Checked first: a lesson without chapters gets this message even when there are no targets
    // either.
    if (chapters.empty()) {
        w.raw(R"(<p class="muted">This lesson has no chapters to move or copy.</p>)");
    } else if (targets.empty()) {
        w.raw(R"(<p class="muted">There is no other lesson to move or copy chapters into.</p>)");
    } else {
        transferForm(w, lessonID, chapters, targets);
    }
    w.raw("</div></div>");
}

}  // namespace tamsel::web
