// Seams of the lesson edit page. The move and copy section, the voucher panel
// and the attachment panel are written with their own pages.

#include "web/lesson_panels.hpp"

#include "web/attachments.hpp"
#include "web/transfer.hpp"
#include "web/voucher_admin.hpp"

namespace tamsel::web {

void MovePanel(html::Writer& w, std::int64_t lessonID, std::span<const services::Chapter> chapters,
               std::span<const services::Lesson> targets, bool outOfBand) {
    MoveChapterSection(w, lessonID, chapters, targets, outOfBand);
}

void VouchersPanel(html::Writer& w, std::int64_t lessonID, std::span<const services::Voucher> vouchers,
                   std::string_view origin) {
    VouchersSection(w, lessonID, vouchers, origin);
}

void AttachmentsPanel(html::Writer& w, std::int64_t lessonID, std::span<const services::Attachment> attachments,
                      std::int64_t maxBytes) {
    AttachmentsSection(w, lessonID, attachments, maxBytes, "");
}

}  // namespace tamsel::web
