#pragma once
// GFM tables in the form md4c 0.4.8 reads them.

#include <cstddef>
#include <string>

namespace tamsel::web::markdown {

// The cells the tables of a text may have in all, padded cells included. md4c
// writes every cell a row lacks, so without a bound a wide header over many
// short rows makes a page of the product of the two. A cell that has text
// costs a byte of the text at least, so tables of full rows never come near.
std::size_t tableCellBudget(std::size_t textSize);

// `text` (normalised) with its tables written so that md4c 0.4.8 draws what
// GFM does: a delimiter row's cells widened to the three characters md4c
// wants, a table under a line of text cut from that paragraph (by a raw HTML
// line, which the converter leaves out and which keeps a list tight), a
// delimiter row whose cells do not match its header escaped so it stays text,
// and the rows past the cell budget ended into a paragraph of their own.
// Only what md4c reads as a paragraph is looked at, never code. Other text is
// returned as it is. At most three times `text` (a delimiter row's "-|" made
// "|---|"), in one scan and, unless every table is ready as written, one md4c
// pass, which the caller bounds (pipeline.cpp).
std::string withGFMTables(std::string text);

}  // namespace tamsel::web::markdown
