#pragma once
// Bounds on the shapes of text that Debian's md4c (0.4.8) converts in more
// than linear time. Each guard knows one such shape; a text without any of
// them goes to the converter as it is.

#include <string>

namespace tamsel::web::markdown {

struct guardedText {
    std::string text;
    unsigned parseFlags;  // md4c's
};

// `text` (normalised) and the flags to convert it with, with every known
// costly shape taken apart.
guardedText guarded(std::string text);

// The bracket guard alone (see guards.cpp): `text` with the closing brackets
// past the bracket budget escaped, code left as written.
std::string withBoundedBrackets(std::string text, unsigned parseFlags);

}  // namespace tamsel::web::markdown
