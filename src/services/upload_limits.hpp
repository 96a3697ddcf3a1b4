#pragma once
// The request caps of the two uploads, on the pages and in the API alike: the
// route table gathers an upload's body under its cap, and the one upload reader
// of the handlers (platform/multipart.hpp) reads no byte past it.

#include <cstdint>

#include "platform/sizes.hpp"
#include "services/attachment.hpp"
#include "services/image_types.hpp"

namespace tamsel::services {

// Room for the multipart framing and the other form fields around a file of
// the largest accepted size.
inline constexpr std::int64_t kUploadFramingBytes = 1'048'576;

// An image upload request: the largest image and its framing (11,534,336 bytes).
inline constexpr std::int64_t kImageRequestBytes = static_cast<std::int64_t>(maxImageBytes) + kUploadFramingBytes;

// An attachment upload request: the configured maximum and its framing, held at
// the largest 64-bit size instead of wrapping.
inline std::int64_t attachmentRequestBytes(const AttachmentService& attachments) {
    return platform::saturatingAdd(attachments.MaxBytes(), kUploadFramingBytes);
}

}  // namespace tamsel::services
