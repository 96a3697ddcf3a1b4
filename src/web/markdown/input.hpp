#pragma once
// The chapter text as the converter reads it.

#include <string>
#include <string_view>

namespace tamsel::web::markdown {

// `in` with a leading byte-order mark dropped, CR and CR LF made LF, and
// invalid UTF-8, NUL and the other controls and noncharacters replaced by
// U+FFFD, so that every later stage may take the text as valid UTF-8 made of
// characters HTML takes as they are, but for line tabulation and form feed:
// whitespace to Markdown (a cell's, a link title's), which the converter
// writes as spaces. At most three times `in` (a byte for U+FFFD's three), in
// one pass.
std::string normalizedText(std::string_view in);

// Characters an HTML parser keeps only as a parse error (controls other than
// tab and line feed, noncharacters): they stand for nothing in a chapter, and
// the sanitiser's one pass takes none of them.
bool unwantedCharacter(char32_t c);

}  // namespace tamsel::web::markdown
