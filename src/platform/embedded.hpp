#pragma once
// Read-only file trees compiled into the executable (see cmake/embed.cmake).

#include <cstddef>
#include <span>
#include <string_view>

namespace tamsel::platform {

struct EmbeddedFile {
    std::string_view path;  // tree path, e.g. "static/css/app.css"
    std::span<const unsigned char> data;
};

namespace embedded {
std::span<const EmbeddedFile> migrations();  // "migrations/00001_init.sql", ...
std::span<const EmbeddedFile> staticTree();  // "static/...": style sheets, scripts, fonts, libraries
std::span<const EmbeddedFile> swaggerUI();   // "index.html", "swagger-ui-bundle.js", ...
// The file at `path` in `tree`, or nullptr.
const EmbeddedFile* find(std::span<const EmbeddedFile> tree, std::string_view path);
}  // namespace embedded

}  // namespace tamsel::platform
