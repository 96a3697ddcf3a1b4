#pragma once
// The whole of a gzip file (Debian ships its packages' documents so).

#include <zlib.h>

#include <string>

namespace tamsel::testing {

// The file's content uncompressed, or nothing when it cannot be read.
inline std::string gunzip(const std::string& path) {
    std::string out;
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) return out;
    char buffer[1 << 16];
    for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    gzclose(file);
    return out;
}

}  // namespace tamsel::testing
