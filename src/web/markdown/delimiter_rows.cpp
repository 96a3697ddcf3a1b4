/*
 * Walks Markdown line by line and pads the short cells of table delimiter rows with hyphens,
 * copying everything else through unchanged. Each line first loses its container markers, then is
 * tested as a code fence, then for a pipe, and only then as a delimiter row against the line just
 * before it. The helpers hand around views into the one input string, so that string must stay
 * unmodified until the output is complete.
 */
#include "web/markdown/delimiter_rows.hpp"

#include <string_view>
#include <vector>

namespace tamsel::web::markdown {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The line without the quote and list markers and the indentation that open it.
std::string_view afterContainerMarkers(std::string_view line) {
    // Markers nest, so stripping repeats until none matches: "> - |-|" becomes "|-|".
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && isBlank(line[i])) ++i;
        if (i >= line.size()) break;
        const char c = line[i];
        if (c == '>') {
            ++i;
        } else if ((c == '-' || c == '+' || c == '*') && i + 1 < line.size() && isBlank(line[i + 1])) {
            // A hyphen is a bullet only before a blank, so "-|-" keeps its first cell.
            i += 2;
        } else if (c >= '0' && c <= '9') {
            auto j = i;
            while (j < line.size() && j - i < 9 && line[j] >= '0' && line[j] <= '9') ++j;
            // Digits without a dot or bracket and then a blank are content, so "12|3" stays whole.
            if (j + 1 >= line.size() || (line[j] != '.' && line[j] != ')') || !isBlank(line[j + 1])) break;
            i = j + 2;
        } else {
            break;
        }
    }
    return line.substr(i);
}

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t"), last = s.find_last_not_of(" \t");
    return first == std::string_view::npos ? std::string_view() : s.substr(first, last - first + 1);
}

// The cells of a row: its unescaped pipes split it; a leading and a trailing
// pipe open and close it.
std::vector<std::string_view> cellsOf(std::string_view row) {
    row = trimmed(row);
    std::vector<std::string_view> cells;
    if (row.empty()) return cells;
    std::size_t start = row.front() == '|' ? 1 : 0;
    for (std::size_t i = start; i < row.size(); ++i) {
        // Skipping the character after a backslash keeps "a\|b" one cell.
        if (row[i] == '\\') {
            ++i;
        } else if (row[i] == '|') {
            cells.push_back(row.substr(start, i - start));
            start = i + 1;
        }
    }
    // A closing pipe adds no empty cell, so "|a|b|" and "a|b" both give two; a lone "|" gives one
    // empty cell.
    if (start < row.size() || row.back() != '|' || row.size() == 1) cells.push_back(row.substr(start));
    return cells;
}

bool isDelimiterCell(std::string_view cell) {
    cell = trimmed(cell);
    // At most one colon goes from each end; ":" alone leaves nothing and fails.
    if (cell.starts_with(':')) cell.remove_prefix(1);
    if (cell.ends_with(':')) cell.remove_suffix(1);
    return !cell.empty() && cell.find_first_not_of('-') == std::string_view::npos;
}

// A fence line opens or closes fenced code: three or more backticks or tildes.
std::string_view fenceOf(std::string_view content) {
    if (content.empty() || (content[0] != '`' && content[0] != '~')) return {};
    const auto n = content.find_first_not_of(content[0]);
    const auto length = n == std::string_view::npos ? content.size() : n;
    return length >= 3 ? content.substr(0, length) : std::string_view();
}

}  // namespace

std::string withWideDelimiterRows(std::string text) {
    if (text.find("|") == std::string::npos || text.find('-') == std::string::npos) return text;
    std::string out;
    std::string_view previous;  // the last line's content, outside code, when it has a pipe
    std::string_view fence;     // the open code fence, if any
    bool changed = false;
    std::size_t copied = 0;
    const std::string_view all = text;
    for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(start, end - start);
        const std::string_view content = afterContainerMarkers(line);
        const std::string_view f = fenceOf(content);
        if (!fence.empty()) {
            // Only a run of the same character, at least as long as the opening one and with
            // nothing after it, closes the fence; an unclosed fence lasts to the end of the text.
            if (!f.empty() && f[0] == fence[0] && f.size() >= fence.size() && trimmed(content.substr(f.size())).empty())
                fence = {};
            previous = {};
        } else if (!f.empty()) {
            fence = f;
            previous = {};
        } else if (content.find('|') == std::string_view::npos) {
            previous = {};  // no table row, so no header row either
        } else {
            const auto cells = cellsOf(content);
            // Unequal cell counts rule the row out, as does a previous line without a pipe.
            bool delimiter = !cells.empty() && !previous.empty() && cellsOf(previous).size() == cells.size();
            bool shortCell = false;
            for (auto c : cells) {
                delimiter = delimiter && isDelimiterCell(c);
                shortCell = shortCell || trimmed(c).size() < 3;
            }
            if (delimiter && shortCell) {
                // Widen each short cell right after its first hyphen.
                for (auto c : cells) {
                    const auto t = trimmed(c);
                    if (t.size() >= 3) continue;
                    // A delimiter cell holds a hyphen, so find succeeds, and the pointer
                    // difference is its offset in the text. For "|-|:-|" the hyphens are at 1 and
                    // 4, two and one are added, and the result is "|---|:--|".
                    const auto hyphen = static_cast<std::size_t>(t.data() - all.data()) + t.find('-');
                    out.append(all.substr(copied, hyphen - copied));
                    out.append(3 - t.size(), '-');
                    // The original hyphen is still to be copied, by the next cell or the final
                    // append.
                    copied = hyphen;
                }
                changed = true;
            }
            previous = trimmed(content).empty() ? std::string_view() : content;
        }
        start = end + 1;
    }
    if (!changed) return text;
    out.append(all.substr(copied));
    return out;
}

}  // namespace tamsel::web::markdown
