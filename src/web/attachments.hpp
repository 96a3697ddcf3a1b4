#pragma once
// The administrator's attachment panel on a lesson's edit page. Every upload
// and deletion answers the whole panel again (with a notice when an upload was
// refused), so the panel is the htmx target of its own controls. The readers'
// download list is AttachmentList (web/reading.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "services/records.hpp"
#include "web/html.hpp"

namespace tamsel::web {

// The panel (id "attachment-section"): the size limit, the lesson's
// attachments with a delete button each, the upload control, and, when
// `message` is not empty, a danger notice carrying it.
void AttachmentsSection(html::Writer& w, std::int64_t lessonID, std::span<const services::Attachment> attachments,
                        std::int64_t maxBytes, std::string_view message);

// "The file is too large — attachments can be at most 50.0 MiB."
[[nodiscard]] std::string attachmentTooLargeMessage(std::int64_t maxBytes);

}  // namespace tamsel::web
