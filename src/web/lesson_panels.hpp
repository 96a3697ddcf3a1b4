#pragma once
// The lesson edit page's panels that belong to other page areas: the move and
// copy section (which every chapter editor answer also carries out of band),
// the voucher panel and the attachment panel. The edit page and the chapter
// editor reach them only through these three functions.

#include <cstdint>
#include <span>
#include <string_view>

#include "services/records.hpp"
#include "web/html.hpp"

namespace tamsel::web {

void MovePanel(html::Writer& w, std::int64_t lessonID, std::span<const services::Chapter> chapters,
               std::span<const services::Lesson> targets, bool outOfBand);

void VouchersPanel(html::Writer& w, std::int64_t lessonID, std::span<const services::Voucher> vouchers,
                   std::string_view origin);

void AttachmentsPanel(html::Writer& w, std::int64_t lessonID, std::span<const services::Attachment> attachments,
                      std::int64_t maxBytes);

}  // namespace tamsel::web
