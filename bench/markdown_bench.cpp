// RenderMarkdown against bare cmark-gfm on one ~200 KB chapter of prose,
// tables, fenced code in several languages and callouts, and the sanitiser
// alone on cmark-gfm's HTML. Prints the median time of each and the ratios
// pipeline / cmark (target at most 4) and sanitise / cmark (at most 1.5).

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/bare_cmark.hpp"
#include "platform/log.hpp"
#include "web/markdown.hpp"
#include "web/sanitize.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "markdown_bench: %s\n", what);
    std::exit(1);
}

constexpr std::array<std::string_view, 5> kCode = {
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

constexpr std::array<std::string_view, 5> kCallouts = {"NOTE", "TIP", "IMPORTANT", "WARNING", "CAUTION"};

// One section of the chapter; `i` varies headings, numbers and which code and
// callout appear, so no two sections are the same text.
std::string section(int i) {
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

std::string chapter(std::size_t bytes) {
    std::string s = "# A chapter on data structures\n\n";
    for (int i = 1; s.size() < bytes; ++i) s += section(i);
    return s;
}

std::string cmarkHTML(std::string_view md) { return tamsel::testing::bareCmarkHTML(md); }

template <class F>
double msOf(F&& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    auto m = xs.size() / 2;
    return xs.size() % 2 ? xs[m] : (xs[m - 1] + xs[m]) / 2;
}

}  // namespace

int main() {
    tamsel::platform::log::setSink([](std::string_view) {});
    cmark_gfm_core_extensions_ensure_registered();

    const std::string md = chapter(200 * 1024);
    const std::string bare = cmarkHTML(md);

    // The pipeline must take its normal path, not the plain-text fallback for oversized or hostile shapes.
    auto rendered = tamsel::web::RenderMarkdown(md);
    check(rendered.has_value(), "RenderMarkdown failed");
    const std::string& out = rendered->str();
    check(out.find("class=\"callout ") != std::string::npos, "pipeline output has no callout");
    check(out.find("<table") != std::string::npos, "pipeline output has no table");
    check(out.find("<span class=") != std::string::npos, "pipeline output has no highlighted code");

    constexpr int kWarmup = 2, kReps = 15;
    std::vector<double> a, b, c;
    std::size_t sink = 0;
    for (int r = 0; r < kWarmup + kReps; ++r) {
        // Rendered texts are kept by their source; a new last line each round
        // makes the pipeline render rather than find the previous round's result.
        const std::string text = md + "\n\nRound " + std::to_string(r) + ".\n";
        double ta = msOf([&] { sink += cmarkHTML(text).size(); });
        double tb = msOf([&] { sink += tamsel::web::RenderMarkdown(text)->str().size(); });
        double tc = msOf([&] { sink += tamsel::web::SanitizeHTML(bare).str().size(); });
        if (r < kWarmup) continue;
        a.push_back(ta);
        b.push_back(tb);
        c.push_back(tc);
    }
    check(sink > 0, "no output");

    const double ma = median(a), mb = median(b), mc = median(c);
    std::printf("chapter: %zu bytes of Markdown, %zu bytes of cmark-gfm HTML, %zu bytes from the pipeline\n", md.size(),
                bare.size(), out.size());
    std::printf("median of %d interleaved runs each:\n", kReps);
    std::printf("  cmark-gfm parse + render   %8.2f ms\n", ma);
    std::printf("  RenderMarkdown (pipeline)  %8.2f ms\n", mb);
    std::printf("  SanitizeHTML alone         %8.2f ms\n", mc);
    std::printf("pipeline / cmark  %.2f  (target <= 4)\n", mb / ma);
    std::printf("sanitise / cmark  %.2f  (target <= 1.5)\n", mc / ma);
    return 0;
}
