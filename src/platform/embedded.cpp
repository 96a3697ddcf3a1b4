/*
 * Finds a file by exact path in a linear scan, returning a pointer into the tree.
 */
#include "platform/embedded.hpp"

namespace tamsel::platform::embedded {

const EmbeddedFile* find(std::span<const EmbeddedFile> tree, std::string_view path) {
    for (const EmbeddedFile& f : tree)
        if (f.path == path) return &f;
    return nullptr;
}

}  // namespace tamsel::platform::embedded
