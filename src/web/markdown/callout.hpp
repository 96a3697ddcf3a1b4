#pragma once
// Callouts: a block quote whose first line is [!NOTE], [!TIP], [!IMPORTANT],
// [!WARNING] or [!CAUTION] is drawn as a coloured box with an icon and a label.

#include <string>
#include <string_view>

namespace tamsel::web::markdown {

struct calloutInfo {
    std::string_view Severity;  // also the CSS class
    std::string_view Label;
    std::string_view Icon;
};

// The callout kind of a quote's first line: the line with white space trimmed
// (Unicode's white space) and upper-cased (Unicode's case mapping) must be
// exactly "[!" + marker + "]". nullptr for any other line.
const calloutInfo* calloutMarker(std::string_view line);

// Appends the callout's opening markup; its closing is calloutClose.
void openCallout(std::string& out, const calloutInfo& info);
inline constexpr std::string_view calloutClose = "</div></div>\n";

}  // namespace tamsel::web::markdown
