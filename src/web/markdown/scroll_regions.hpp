#pragma once
// Boxes of rendered Markdown that may scroll sideways, made keyboard-reachable.

#include <string>
#include <string_view>

namespace tamsel::web::markdown {

// `sanitised` with each pre element a named tab stop (tabindex="0"
// role="region" aria-label="Code block N") and each table wrapped in one
// (<div class="table-scroll" … aria-label="Table N">), N counting from 1.
// The sanitiser lets none of these attributes through, so they are added to
// its output, in which every '<' opens a tag. At most four times `sanitised`
// (a box's names are a few times its smallest element), in one pass.
std::string withScrollRegions(std::string_view sanitised);

}  // namespace tamsel::web::markdown
