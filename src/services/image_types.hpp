#pragma once
// The image types the system stores, recognised by their leading bytes alone
// (the image rows of the WHATWG MIME sniffing table). Nothing else is accepted:
// no BMP, ICO, SVG, AVIF or TIFF.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tamsel::services {

struct ImageType {
    std::string_view mimeType;   // "image/png"
    std::string_view extension;  // ".png"
};

// The accepted type whose signature `data` begins with, or nullopt.
[[nodiscard]] std::optional<ImageType> sniffImage(std::string_view data);

// The size bounds of one image, inclusive.
inline constexpr std::size_t minImageBytes = 1;
inline constexpr std::size_t maxImageBytes = 10 * 1024 * 1024;

}  // namespace tamsel::services
