#pragma once
// The sanitiser's two readers of HTML, both applying sanitize_policy. Internal
// to the sanitiser and its differential fuzz target; callers use SanitizeHTML.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel::web::sanitize {

// Parses `html` into an HTML5 tree (gumbo, as the content of a div) and writes
// what the policy keeps of it. Handles any input, repairs and all.
std::string sanitizeTree(std::string_view html);

// One pass over the tokens of `html` without building a tree. It accepts only
// input whose tree is its tokens as written (every element closed in order or
// at the end, no markup the HTML5 parser would move, reopen or read in
// another mode) and answers nullopt for anything else; what it accepts it
// writes exactly as sanitizeTree would. The Markdown renderer's output is
// always of that kind.
std::optional<std::string> sanitizeStream(std::string_view html);

}  // namespace tamsel::web::sanitize
