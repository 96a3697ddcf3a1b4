/*
 * Matches an image's first bytes against fixed signatures; data that fits none gives nullopt.
 */
#include "services/image_types.hpp"

namespace tamsel::services {

std::optional<ImageType> sniffImage(std::string_view data) {
    using namespace std::string_view_literals;
    if (data.starts_with("\x89PNG\r\n\x1A\n"sv)) return ImageType{"image/png", ".png"};
    if (data.starts_with("\xFF\xD8\xFF"sv)) return ImageType{"image/jpeg", ".jpg"};
    if (data.starts_with("GIF87a"sv) || data.starts_with("GIF89a"sv)) return ImageType{"image/gif", ".gif"};
    // Bytes 4 to 7 hold the varying RIFF size and are skipped; 8 + 6 makes the 14 bytes required.
    if (data.size() >= 14 && data.starts_with("RIFF"sv) && data.substr(8, 6) == "WEBPVP"sv)
        return ImageType{"image/webp", ".webp"};
    return std::nullopt;
}

}  // namespace tamsel::services
