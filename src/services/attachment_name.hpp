#pragma once

#include <string>
#include <string_view>

namespace tamsel::services {

// The display name stored for an uploaded file: the last path segment (either
// slash), without control characters, U+FFFD or invalid UTF-8, trimmed of
// Unicode white space, cut to at most 255 bytes on a character boundary;
// "attachment" when nothing usable is left. It never holds a slash or backslash.
[[nodiscard]] std::string SanitizeAttachmentFilename(std::string_view name);

// `attachment; filename=...` with the name bare when it is a token, quoted when
// it is other printable ASCII, and in the RFC 2231 extended form otherwise.
[[nodiscard]] std::string attachmentDisposition(std::string_view filename);

}  // namespace tamsel::services
