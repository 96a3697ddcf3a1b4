#pragma once
// Syntax highlighting of fenced code blocks. Tokens become `span` elements whose
// class names ("hl-keyword", "hl-string", ...) stand for the highlighter's text
// styles, not for colours; static/css/highlight.css gives them the colours.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::web {

// `<pre class="highlight"><code class="language-X">…</code></pre>` for `code`
// in the language the fence names (a syntax name such as "Python" in any letter
// case, a file extension such as "py", or a common alias such as "shell"), the
// token texts escaped. nullopt when no syntax definition knows the language.
// Safe to call from any thread: each thread keeps its own syntax repository.
std::optional<std::string> HighlightCode(std::string_view code, std::string_view language);

// What the code blocks of one rendered text may still spend on costly lines
// (long ones, and short ones beyond what their own characters earn), in
// units of squared line length, and on regular expressions. Pass one to every block of a text, in the
// text's order, so that a text of many blocks is bounded as one block of all
// their code would be; the call without one gives the block one of its own.
struct HighlightBudget {
    HighlightBudget();
    long long left;            // for long lines
    long long shortLinesLeft;  // for lines, however short
    long long regexLeft;       // for the definitions' regular expressions (web/regex_meter.hpp)
    bool regexRanOut = false;  // the last line tried was cut short by that
};
std::optional<std::string> HighlightCode(std::string_view code, std::string_view language, HighlightBudget& budget);

// One fence word for each syntax definition a fence can name (its name when
// that is one word, else one of its file extensions), with the definition's
// name, for sweeps over them all.
struct HighlightLanguage {
    std::string word, definition;
};
std::vector<HighlightLanguage> HighlightLanguages();

}  // namespace tamsel::web
