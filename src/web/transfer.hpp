#pragma once
// The "Move / Copy" panel of the lesson edit page: several chapters of the
// lesson, moved or copied to the end of another lesson.

#include <cstdint>
#include <span>

#include "services/records.hpp"
#include "web/html.hpp"

namespace tamsel::web {

// The panel (id "move-chapter-section"). `targets` are the lessons that may
// receive chapters; `outOfBand` marks it for htmx to replace the panel already
// on the page when it rides along with a chapter editor answer.
void MoveChapterSection(html::Writer& w, std::int64_t lessonID, std::span<const services::Chapter> chapters,
                        std::span<const services::Lesson> targets, bool outOfBand);

}  // namespace tamsel::web
