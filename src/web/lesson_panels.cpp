// Seams of the lesson edit page. The move and copy section, the voucher panel
// and the attachment panel are written with their own pages; until a panel's
// component exists its seam renders nothing, and the tab stays empty.

#include "web/lesson_panels.hpp"

#include "web/transfer.hpp"

namespace tamsel::web {

void MovePanel(html::Writer& w, std::int64_t lessonID, std::span<const services::Chapter> chapters,
               std::span<const services::Lesson> targets, bool outOfBand) {
    MoveChapterSection(w, lessonID, chapters, targets, outOfBand);
}

void VouchersPanel(html::Writer&, std::int64_t, std::span<const services::Voucher>, std::string_view) {}

void AttachmentsPanel(html::Writer&, std::int64_t, std::span<const services::Attachment>, std::int64_t) {}

}  // namespace tamsel::web
