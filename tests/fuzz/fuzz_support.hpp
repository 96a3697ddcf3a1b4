#pragma once
// What the fuzz targets share: the input as text, and a check that turns a
// broken invariant into a crash libFuzzer records with its input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/log.hpp"

namespace tamsel::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input split at its first '\n' (the rest is empty when there is none).
inline std::pair<std::string_view, std::string_view> firstLine(std::string_view in) {
    auto nl = in.find('\n');
    if (nl == std::string_view::npos) return {in, {}};
    return {in.substr(0, nl), in.substr(nl + 1)};
}

// Parsers log what they refuse; a fuzz run would drown in it.
inline void quietLog() {
    platform::log::setSink([](std::string_view) {});
}

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::abort();
}

}  // namespace tamsel::fuzz

#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::tamsel::fuzz::broken(#cond, __FILE__, __LINE__))
