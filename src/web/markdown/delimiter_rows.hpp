#pragma once
// GFM tables in the form md4c reads them.

#include <string>

namespace tamsel::web::markdown {

// GFM takes a delimiter row cell of one hyphen ("|-|", ":-"); md4c wants three
// characters a cell. Delimiter rows below a header row of as many cells, and
// outside fenced code, get their short cells widened with hyphens, which
// changes nothing drawn. Other text is returned as it is.
std::string withWideDelimiterRows(std::string text);

}  // namespace tamsel::web::markdown
