#include "platform/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace tamsel::platform {
namespace {

// zlib counts in uInt; larger inputs go through in turns of this.
constexpr std::size_t kTurn = std::numeric_limits<uInt>::max() / 2;

std::string zlibError(std::string_view step, int rc) {
    return std::string(step) + ": zlib error " + std::to_string(rc);
}

}  // namespace

Result<std::string> deflateBytes(std::string_view bytes) {
    z_stream z{};
    if (int rc = deflateInit(&z, Z_BEST_SPEED); rc != Z_OK) return fail(zlibError("deflate", rc));
    std::string out;
    // Grown as it fills, from a guess well above what pages deflate to, so
    // that the output is copied a few times at most.
    out.resize(std::max<std::size_t>(bytes.size() / 8, 4096));
    std::size_t written = 0;
    const char* in = bytes.data();
    std::size_t left = bytes.size();
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (z.avail_in == 0 && left > 0) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
            z.avail_in = static_cast<uInt>(std::min(left, kTurn));
            in += z.avail_in;
            left -= z.avail_in;
        }
        if (written == out.size()) out.resize(out.size() * 2);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + written);
        z.avail_out = static_cast<uInt>(std::min(out.size() - written, kTurn));
        const uInt room = z.avail_out;
        rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        written += room - z.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            deflateEnd(&z);
            return fail(zlibError("deflate", rc));
        }
    }
    deflateEnd(&z);
    out.resize(written);
    out.shrink_to_fit();
    return out;
}

Result<std::string> inflateBytes(std::string_view deflated, std::size_t size) {
    z_stream z{};
    if (int rc = inflateInit(&z); rc != Z_OK) return fail(zlibError("inflate", rc));
    // One byte of room beyond `size`, so that a stream longer than it shows.
    std::string out(size + 1, '\0');
    const char* in = deflated.data();
    std::size_t inLeft = deflated.size(), written = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (z.avail_in == 0) {
            if (inLeft == 0) break;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
            z.avail_in = static_cast<uInt>(std::min(inLeft, kTurn));
            in += z.avail_in;
            inLeft -= z.avail_in;
        }
        if (written == out.size()) break;
        z.next_out = reinterpret_cast<Bytef*>(out.data() + written);
        z.avail_out = static_cast<uInt>(std::min(out.size() - written, kTurn));
        const uInt room = z.avail_out;
        rc = inflate(&z, Z_NO_FLUSH);
        written += room - z.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END) break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || written != size || inLeft != 0 || z.avail_in != 0)
        return fail(zlibError("inflate", rc == Z_STREAM_END ? Z_DATA_ERROR : rc));
    out.resize(size);
    return out;
}

}  // namespace tamsel::platform
