#pragma once
// Bounds on the shapes of text that Debian's md4c (0.4.8) converts in more
// than linear time. Each guard knows one such shape; a text without any of
// them goes on as it is. The bracket guard's text is at most twice its input
// (a backslash before a closing bracket), in time linear in it: two scans and
// one md4c pass over the text with no closing bracket, so no bracket work.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::web::markdown {

// Whether an md4c pass over `text` with any flags stays within the bracket
// budget: counted with code taken for text, which only adds brackets. Most
// texts end here, in one scan.
bool bracketsWithinBudget(std::string_view text);

// `text` (normalised) with the closing brackets past the bracket budget
// escaped, code as md4c reads it with `parseFlags` left as written: what an
// md4c pass with those flags may cost is then within the budget.
std::string withBoundedBrackets(std::string text, unsigned parseFlags);

// One closing bracket the guard charges: where it is, and how many lines of
// its paragraph it is taken to come after.
struct bracketCharge {
    std::size_t at, lines;
};

// Every closing bracket the guard charges in `text`, with code as md4c reads
// it with `parseFlags`: for checking the guard's reading of lines against
// md4c's own.
std::vector<bracketCharge> bracketCharges(std::string_view text, unsigned parseFlags);

}  // namespace tamsel::web::markdown
