#include "platform/failing_new.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> failFrom{0};

}  // namespace

namespace tamsel::testing {

void failAllocationsFrom(std::size_t bytes) noexcept { failFrom.store(bytes, std::memory_order_relaxed); }

}  // namespace tamsel::testing

// Replaces the global allocation functions of the whole test program; every
// other form (arrays, nothrow) goes through these.
void* operator new(std::size_t n) {
    const std::size_t from = failFrom.load(std::memory_order_relaxed);
    if (from != 0 && n >= from) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
