#pragma once
// The tests' global operator new, which fails on demand: what a heap that
// cannot give memory does to code that must not end the process or leak.

#include <cstddef>

namespace tamsel::testing {

// From now on every allocation through operator new of at least `bytes`
// throws std::bad_alloc; 0 lets them all through again.
void failAllocationsFrom(std::size_t bytes) noexcept;

// Fails allocations from `bytes` on while it lives.
struct failingAllocations {
    explicit failingAllocations(std::size_t bytes) noexcept { failAllocationsFrom(bytes); }
    ~failingAllocations() { failAllocationsFrom(0); }
    failingAllocations(const failingAllocations&) = delete;
    failingAllocations& operator=(const failingAllocations&) = delete;
};

}  // namespace tamsel::testing
