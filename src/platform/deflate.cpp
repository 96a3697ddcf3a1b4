#include "platform/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

namespace tamsel::platform {
namespace {

// zlib counts in uInt; larger inputs go through in turns of this.
constexpr std::size_t kTurn = std::numeric_limits<uInt>::max() / 2;

std::string zlibError(std::string_view step, int rc) {
    return std::string(step) + ": zlib error " + std::to_string(rc);
}

// A z_stream that ends with its owner, however that owner's work ends.
struct deflating {
    z_stream z{};
    int init = deflateInit(&z, Z_BEST_SPEED);
    ~deflating() {
        if (init == Z_OK) deflateEnd(&z);
    }
};

Result<std::string> deflateAll(std::string_view bytes) {
    deflating d;
    z_stream& z = d.z;
    if (d.init != Z_OK) return fail(zlibError("deflate", d.init));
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
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail(zlibError("deflate", rc));
    }
    out.resize(written);
    out.shrink_to_fit();
    return out;
}

}  // namespace

Result<std::string> deflateBytes(std::string_view bytes) {
    // The output grows with the input; a heap that cannot give it room is
    // this call's failure, not its caller's exception.
    try {
        return deflateAll(bytes);
    } catch (const std::bad_alloc&) {
        return fail("deflate: out of memory");
    }
}

struct Inflater::stream {
    z_stream z{};
    int init = inflateInit(&z);
    ~stream() {
        if (init == Z_OK) inflateEnd(&z);
    }
};

Inflater::Inflater(std::string_view deflated, std::size_t size)
    : z_(std::make_unique<stream>()), in_(deflated), size_(size) {}
Inflater::~Inflater() = default;
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;

Result<std::size_t> Inflater::read(std::span<char> out) {
    if (z_->init != Z_OK) return fail(zlibError("inflate", z_->init));
    z_stream& z = z_->z;
    std::size_t got = 0;
    // One byte of room beyond what is left is asked for, so that a stream
    // longer than its size shows; it is never written into `out`.
    while (!ended_ && got < out.size()) {
        if (z.avail_in == 0 && !in_.empty()) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
            z.avail_in = static_cast<uInt>(std::min(in_.size(), kTurn));
            in_.remove_prefix(z.avail_in);
        }
        const std::size_t room = std::min({out.size() - got, left(), kTurn});
        char spare = 0;
        z.next_out = reinterpret_cast<Bytef*>(room > 0 ? out.data() + got : &spare);
        z.avail_out = static_cast<uInt>(room > 0 ? room : 1);
        const uInt before = z.avail_out;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t n = before - z.avail_out;
        if (room == 0 && n > 0) return fail(zlibError("inflate", Z_DATA_ERROR));
        got += n;
        written_ += n;
        if (rc == Z_STREAM_END) {
            ended_ = true;
        } else if (rc != Z_OK || (n == 0 && z.avail_in == 0 && in_.empty())) {
            return fail(zlibError("inflate", rc == Z_OK || rc == Z_BUF_ERROR ? Z_DATA_ERROR : rc));
        }
    }
    if (ended_ && (written_ != size_ || z.avail_in != 0 || !in_.empty()))
        return fail(zlibError("inflate", Z_DATA_ERROR));
    return got;
}

Result<std::string> inflateBytes(std::string_view deflated, std::size_t size) {
    try {
        Inflater in(deflated, size);
        std::string out(size, '\0');
        std::size_t written = 0;
        for (;;) {
            auto n = TRY(in.read(std::span(out).subspan(written)));
            written += n;
            if (n == 0 || written == size) {
                // The end must be seen: bytes after it, or a stream that goes on, fail.
                char probe = 0;
                if (TRY(in.read(std::span(&probe, 1))) != 0) return fail(zlibError("inflate", Z_DATA_ERROR));
                break;
            }
        }
        if (written != size) return fail(zlibError("inflate", Z_DATA_ERROR));
        return out;
    } catch (const std::bad_alloc&) {
        return fail("inflate: out of memory");
    }
}

}  // namespace tamsel::platform
