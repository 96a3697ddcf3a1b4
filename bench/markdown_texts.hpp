/*
 * Builds repeatable Markdown input and measures work done on it. Text depends only on the
 * arguments: no clock, file or shared mutable state is read while building it, so the same call
 * gives the same bytes in each run. chapter appends whole sections, which pick code and a callout
 * from two constant tables by index modulo the table size, while prose draws words from a small
 * generator local to the call. msOf yields one duration in milliseconds, and median reduces a set
 * of such numbers to one.
 */
#pragma once
// Markdown texts and timing helpers the Markdown benchmarks share: the
// realistic chapter (prose, tables, fenced code in several languages,
// callouts, task lists) and plain prose, both of about a requested size.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::bench {

using Clock = std::chrono::steady_clock;

// Calls f once and drops its result. The clock is steady, so a change of system time during the
// call can't distort the duration. If f throws, the exception passes through and no time is
// returned.
template <class F>
double msOf(F&& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy because sorting reorders it. An empty set gives 0 rather than reading past
// the end.
inline double median(std::vector<double> xs) {
    if (xs.empty()) return 0;
    std::sort(xs.begin(), xs.end());
    auto m = xs.size() / 2;
    // For an even count m is the upper of the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4,
    // m is 2, and the result is (2 + 3) / 2 = 2.5.
    return xs.size() % 2 ? xs[m] : (xs[m - 1] + xs[m]) / 2;
}

// Adjacent literals join into one entry and only the comma after a closing fence separates
// entries; dropping one would merge two blocks and leave the last entry empty. Each entry ends
// with a line feed, which callers rely on when they add one more for the blank line.
inline constexpr std::array<std::string_view, 5> kCode = {
    "```cpp\n"
    "#include <vector>\n"
    "// Sums the even values.\n"
    "template <class T>\n"
    "T sumEven(const std::vector<T>& xs) {\n"
    "    T total{};\n"
    "    for (const auto& x : xs)\n"
    "        if (x % 2 == 0) total += x;\n"
    "    return total;\n"
    "}\n"
    "```\n",
    "```python\n"
    "import itertools\n"
    "\n"
    "def pairs(items):\n"
    "    \"\"\"Every unordered pair, once.\"\"\"\n"
    "    for a, b in itertools.combinations(items, 2):\n"
    "        yield (a, b)  # tuples are cheap\n"
    "\n"
    "print(list(pairs([1, 2, 3])))\n"
    "```\n",
    "```js\n"
    "const cache = new Map();\n"
    "export async function load(url) {\n"
    "  if (cache.has(url)) return cache.get(url);\n"
    "  const res = await fetch(url, { headers: { Accept: 'application/json' } });\n"
    "  const body = await res.json();\n"
    "  cache.set(url, body);\n"
    "  return body;\n"
    "}\n"
    "```\n",
    "```go\n"
    "package main\n"
    "\n"
    "import \"fmt\"\n"
    "\n"
    "func main() {\n"
    "\tch := make(chan int, 3)\n"
    "\tfor i := 0; i < 3; i++ {\n"
    "\t\tch <- i * i\n"
    "\t}\n"
    "\tclose(ch)\n"
    "\tfor v := range ch {\n"
    "\t\tfmt.Println(v)\n"
    "\t}\n"
    "}\n"
    "```\n",
    "```sql\n"
    "SELECT l.id, l.title, COUNT(c.id) AS chapters\n"
    "FROM lessons l\n"
    "LEFT JOIN chapters c ON c.lesson_id = l.id\n"
    "WHERE l.is_public = 1 AND l.title LIKE 'Intro%'\n"
    "GROUP BY l.id\n"
    "ORDER BY chapters DESC;\n"
    "```\n",
};

inline constexpr std::array<std::string_view, 5> kCallouts = {"NOTE", "TIP", "IMPORTANT", "WARNING", "CAUTION"};

// One section of the chapter; `i` varies headings, numbers and which code and
// callout appear, so no two sections are the same text.
inline std::string section(int i) {
    const std::string n = std::to_string(i);
    std::string s;
    s += "## Section " + n + ": working with *collections* and **queries**\n\n";
    s += "Every program of any size keeps data in *collections*, and the choice between them shapes the code "
         "around it. In this section (number " +
         n +
         ") we compare a **vector** with a **map**, look at the "
         "`reserve` call and follow a [reference page](https://example.org/docs/containers#s" +
         n +
         ") for the "
         "details. Read ~~the old notes~~ the [current guide](/lessons/" +
         n +
         "/guide) instead, or visit "
         "https://example.com/tips?page=" +
         n + " for more.\n\n";
    s += "A _second_ paragraph carries on with ***strong emphasis***, inline `code_" + n +
         "()` and a line\n"
         "that breaks softly, then names a [relative link](../chapter-" +
         n +
         ".md) and an image\n"
         "![diagram " +
         n + "](/static/img/diagram-" + n +
         ".png \"Diagram\"). Short words, long words and "
         "punctuation: commas, semicolons; colons: and dashes -- all of them.\n\n";
    s += "| Container | Lookup | Insert | Notes |\n"
         "|:----------|:------:|-------:|-------|\n"
         "| `vector` | O(n) | O(1)* | amortised, row " +
         n +
         " |\n"
         "| `map` | O(log n) | O(log n) | *ordered* keys |\n"
         "| `unordered_map` | O(1) | O(1) | **hashing** |\n"
         "| `deque` | O(n) | O(1) | both ends |\n\n";
    s += std::string(kCode[static_cast<std::size_t>(i) % kCode.size()]) + "\n";
    // Both tables hold five entries, so code and callout pair up in a fixed way: section 7 has
    // index 2 in each, the js block with IMPORTANT. Changing the length of one table changes these
    // pairs.
    s += "> [!" + std::string(kCallouts[static_cast<std::size_t>(i) % kCallouts.size()]) +
         "]\n"
         "> Keep the *hot* path free of allocations; see [the profiler notes](https://example.net/prof/" +
         n +
         ").\n"
         "> A second line of the callout with `inline code`.\n\n";
    s += "- [x] measured the baseline for case " + n +
         "\n"
         "- [ ] tried the **alternative**\n"
         "- a plain item with a [link](https://example.org/item/" +
         n + ")\n\n";
    s += "> An ordinary quote, not a callout, with _emphasis_ in it.\n\n";
    return s;
}

// A chapter of at least `bytes` bytes (one section more at most).
inline std::string chapter(std::size_t bytes) {
    std::string s = "# A chapter on data structures\n\n";
    // Counting starts at 1, so the first section uses the second entry of each table. Size is
    // checked only between sections, so no section is cut; with 0 bytes the title alone comes
    // back.
    for (int i = 1; s.size() < bytes; ++i) s += section(i);
    return s;
}

// Paragraphs of ordinary sentences, a word in *emphasis* or `code` now and
// then, of about `bytes` bytes. `seed` picks the words, so texts of different
// seeds differ all through, not only at the end.
inline std::string prose(std::size_t bytes, std::uint32_t seed = 1) {
    static constexpr std::array<std::string_view, 24> words = {
        "the",     "reader", "lesson",   "chapter", "of",       "and",     "a",     "program",
        "keeps",   "its",    "data",     "in",      "memory",   "while",   "every", "step",
        "follows", "from",   "previous", "one",     "examples", "explain", "why",   "values"};
    std::string s;
    s.reserve(bytes + 64);
    // Unsigned arithmetic wraps by definition, and the odd multiplier gives different seeds
    // different starting states.
    std::uint32_t x = seed * 2654435761u + 1;
    // Steps a linear congruential generator modulo 2^32. The low bits of such a generator repeat
    // after short cycles, so they are shifted out before callers take a remainder.
    auto next = [&x] { return x = x * 1664525u + 1013904223u, x >> 8; };
    int inSentence = 0, inParagraph = 0;
    while (s.size() < bytes) {
        std::string_view w = words[next() % words.size()];
        const auto roll = next() % 40;
        if (inSentence == 0) {
            // Shifts an ASCII lowercase letter to uppercase, so entries in words must start with
            // one.
            s += static_cast<char>(w[0] - 'a' + 'A');
            s += w.substr(1);
        } else if (roll == 0) {
            s.append("*").append(w).append("*");
        } else if (roll == 1) {
            s.append("`").append(w).append("`");
        } else {
            s += w;
        }
        // The limit is drawn anew for each word, from 8 to 16, so a sentence can end at its 8th
        // word and must end by its 16th.
        if (++inSentence < 8 + static_cast<int>(roll % 9)) {
            s += roll == 2 ? ", " : " ";
            continue;
        }
        inSentence = 0;
        s += '.';
        // inParagraph counts sentences and is never reset: odd ones are followed by a space, the
        // 2nd and 4th by a soft line break, the 6th by a blank line, and so on in sixes.
        s += ++inParagraph % 6 == 0 ? "\n\n" : (inParagraph % 2 ? " " : "\n");
    }
    // The loop may overshoot by part of a word, so the text is cut to size, possibly inside a word
    // or its markup. The final line feed makes the result bytes + 1 long.
    s.resize(bytes);
    s += '\n';
    return s;
}

}  // namespace tamsel::bench
