#pragma once
// The chapter editor of the lesson edit page: the lesson's chapters in reading
// order beside the form of the active chapter. Every component is a pure
// function of its arguments; the server keeps no editor state, each answer
// names the active chapter anew.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "services/records.hpp"
#include "web/html.hpp"

namespace tamsel::web {

// The element create, move and delete answers replace whole (id
// "chapter-editor"): ChapterSidebar beside ChapterContentPane. `active` is
// none (and `activeID` 0) for a lesson without chapters.
void ChapterEditorSplit(html::Writer& w, std::int64_t lessonID, std::span<const services::Chapter> chapters,
                        std::int64_t activeID, const services::Chapter* active);

// The chapter list with the move and delete buttons per row and the form that
// adds a chapter.
void ChapterSidebar(html::Writer& w, std::int64_t lessonID, std::span<const services::Chapter> chapters,
                    std::int64_t activeID);

// The right-hand pane (id "chapter-content-pane") around ChapterPaneContent.
void ChapterContentPane(html::Writer& w, std::int64_t lessonID, const services::Chapter* chapter);

// The editor form of the chapter, or the "No chapters yet" notice for none;
// also the whole answer of a chapter opened from the sidebar.
void ChapterPaneContent(html::Writer& w, std::int64_t lessonID, const services::Chapter* chapter);

// The autosaving form (id "chapter-form"): title, the body as the hidden
// textarea the code editor feeds, the Write and Preview tabs, the image upload.
void ChapterEditorForm(html::Writer& w, std::int64_t lessonID, const services::Chapter& chapter);
// The same form saving against `version`, the one its text was made from
// (an image upload answers the posted text, not the stored one).
void ChapterEditorForm(html::Writer& w, std::int64_t lessonID, const services::Chapter& chapter,
                       std::string_view version);

// The "Add image" control: a file input that posts the enclosing form as
// multipart and has the answer replace the form.
void ChapterImageUpload(html::Writer& w, std::int64_t lessonID, std::int64_t chapterID);

// The height of the move/copy panel's chapter list: the count clamped to 2..8.
std::string moveListSize(std::size_t chapters);

}  // namespace tamsel::web
