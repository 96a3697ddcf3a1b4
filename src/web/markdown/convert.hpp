#pragma once
// Markdown to HTML, before sanitising: CommonMark with the GFM tables,
// strikethrough, autolinks and task lists (md4c), callouts, highlighted fenced
// code. Raw HTML in the text is left out.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamsel::web::markdown {

// Elements nested deeper than this are not drawn: their content still shows,
// as text of the block they stand in.
inline constexpr int maxDrawnDepth = 64;

// `text` must be normalised (normalizedText). `parseFlags` are md4c's.
platform::Result<std::string> convert(std::string_view text, unsigned parseFlags);

// md4c's flags for chapters: the GFM extensions, raw HTML parsed (and left out).
unsigned defaultParseFlags();

}  // namespace tamsel::web::markdown
