#pragma once
// Heap memory given back to the system after the rare work that takes a lot of it.

#include <cstddef>

namespace tamsel::platform {

// Sets up glibc's allocator for the server's work, once at start, before any
// thread: main() and the benchmarks that time renders as the server does.
void tuneAllocator();

// Work that takes at least this much memory at once (a page rendered, a
// request body read) leaves the heap's arenas holding their share of it once
// it is freed: tuneAllocator() lets each keep a few MiB free at its top, so that
// ordinary pages pay no page faults, and malloc_trim gives back the rest.
inline constexpr std::size_t kLargeWorkBytes = 1u << 20;

// Asks that the heap's free memory go back to the system a moment from now
// (malloc_trim, on a thread of its own): late enough that the answers of that
// moment's large work are sent and freed, and once for all of it, so that a
// burst costs one trim and the heap is trimmed at most once a second. Where
// the process cannot start that thread, nothing is given back and nothing fails.
void giveMemoryBackSoon() noexcept;

// Asks that the heap's free memory go back to the system once no such ask has
// come for a second (malloc_trim, on a thread of its own): the server asks
// after every answer, so a burst of answers of any kind ends with its memory
// given back, and a steady stream of them costs no trim and no page faults.
// Cheap enough for every answer: a clock read and two atomic accesses while a
// trim is pending. Where the thread cannot start, nothing is given back.
void giveMemoryBackWhenQuiet() noexcept;

// How many times giveMemoryBackSoon was called in this process, for the
// tests and benchmarks that check who asks for a trim and how often.
std::size_t memoryReturnsAsked() noexcept;

}  // namespace tamsel::platform
