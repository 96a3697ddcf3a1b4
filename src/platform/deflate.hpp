#pragma once
// Bytes kept deflated (zlib's format, checksum included) while they are not read.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamsel::platform {

// `bytes` deflated at zlib's fastest level: what is kept this way is large
// and made while someone waits for it.
Result<std::string> deflateBytes(std::string_view bytes);

// What deflateBytes made of `size` bytes, inflated again; fails when the
// deflated bytes do not check or do not inflate to exactly `size` bytes.
Result<std::string> inflateBytes(std::string_view deflated, std::size_t size);

}  // namespace tamsel::platform
