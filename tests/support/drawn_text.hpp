#pragma once
// Characters a fixed generator draws, for code shapes that the highlighting
// tests and its sweep share: lines that differ defeat a highlighter's caches
// of the last line's matches as real lines do, and every run draws the same.

#include <cstddef>
#include <string>
#include <string_view>

namespace tamsel::test {

inline std::string drawn(std::size_t length, std::string_view from, unsigned& seed) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        seed = seed * 1103515245u + 12345u;
        out.push_back(from[(seed >> 16) % from.size()]);
    }
    return out;
}

}  // namespace tamsel::test
