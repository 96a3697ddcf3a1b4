/*
 * Opens an uploaded part for reading, whichever place holds its bytes.
 */
#include "api/upload.hpp"

#include <fstream>
#include <spanstream>

namespace tamsel::api {

platform::Result<std::unique_ptr<std::istream>> openPart(const platform::http::FilePart& part) {
    // The in-memory stream only views part.memory, so the part must outlive it.
    if (part.tempPath.empty())
        return std::make_unique<std::ispanstream>(std::span<const char>(part.memory.data(), part.memory.size()));
    auto file = std::make_unique<std::ifstream>(part.tempPath, std::ios::binary);
    if (!*file) return platform::fail("open uploaded part: " + part.tempPath);
    return std::unique_ptr<std::istream>(std::move(file));
}

}  // namespace tamsel::api
