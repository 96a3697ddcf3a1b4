#pragma once
// Byte counts that grow by a margin: a configured limit may lie anywhere up to
// the largest signed 64-bit size, and a cap computed from it must not wrap.

#include <cstdint>
#include <limits>

namespace tamsel::platform {

// a + b for non-negative sizes, held at the largest 64-bit size instead of wrapping.
constexpr std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

}  // namespace tamsel::platform
