#pragma once
// Bytes kept deflated (zlib's format, checksum included) while they are not read.

#include <cstddef>
#include <memory>
#include <span>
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

// Deflated bytes inflated a piece at a time, for bytes too large to be
// inflated whole for each of their readers. The deflated bytes must outlive it.
class Inflater {
public:
    // `size`: what the bytes inflate to; more or fewer is an error.
    Inflater(std::string_view deflated, std::size_t size);
    ~Inflater();
    Inflater(Inflater&&) noexcept;
    Inflater& operator=(Inflater&&) noexcept;

    // Fills `out` as far as the rest of the bytes go: 0 at the end, an error
    // when the bytes do not check (found at the latest by the last piece).
    Result<std::size_t> read(std::span<char> out);
    [[nodiscard]] std::size_t left() const { return size_ - written_; }

private:
    struct stream;
    std::unique_ptr<stream> z_;
    std::string_view in_;
    std::size_t size_ = 0;
    std::size_t written_ = 0;
    bool ended_ = false;
};

}  // namespace tamsel::platform
