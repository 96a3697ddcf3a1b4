#pragma once
// Markdown to HTML, before sanitising: CommonMark with the GFM tables,
// strikethrough, autolinks and task lists (md4c), callouts, highlighted fenced
// code. Raw HTML in the text is left out.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamsel::web::markdown {

// Elements nested deeper than this are not drawn: their content still shows,
// as text of the block they stand in.
inline constexpr int maxDrawnDepth = 64;

// `text` must be normalised (normalizedText). `parseFlags` are md4c's. One
// md4c pass, in time linear in the text when its brackets are bounded
// (guards.hpp). The HTML is at most a constant times the text (each mark's
// tags, at most maxDrawnDepth deep) plus the links' and images' attributes,
// which past 4 times the text's size and 16 KiB are drawn as their text, and the
// tables' cells, which the cell budget bounds (tables.hpp). Nothing, when the
// tables pass that budget: the text is then to be converted without tables.
platform::Result<std::optional<std::string>> convert(std::string_view text, unsigned parseFlags);

// A character the converter leaves out of text and code, which no normalised
// text holds (a control): the tables stage writes it where md4c must not read
// what follows as it would, so that nothing of the author's text changes
// where it shows, as in a code span that a backslash would stand in.
inline constexpr char unreadMark = '\x01';

// `parseFlags` without the GFM tables.
unsigned withoutTables(unsigned parseFlags);

// md4c's flags for chapters: the GFM extensions, raw HTML parsed (and left out).
unsigned defaultParseFlags();

}  // namespace tamsel::web::markdown
