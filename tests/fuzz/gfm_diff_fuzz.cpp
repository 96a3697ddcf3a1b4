// Tamsel's pages against cmark-gfm's (Debian's libcmark-gfm, the renderer
// authors know from GitHub) on the same text: whatever a text, the two pages
// must have the same elements and text, once cmark-gfm's page has been through
// Tamsel's sanitiser and both are written canonically, but for the differences
// Tamsel makes on purpose (support/gfm_oracle.hpp lists them with their
// reasons). Any other difference aborts, with the text and both pages.
//
// The fuzzer's bytes do not go to the renderers as they are: they choose the
// productions of a small grammar of what chapters are made of (tables with
// their delimiter rows, list items, quotes, fences, indented code, link
// reference definitions, emphasis, autolinks, lazy lines and the characters
// between: pipes, escapes, backticks, quotes, brackets), so that almost every
// input is a text worth comparing. Texts stay under a few KiB: cmark-gfm pads
// every table row to its header, without a bound. The grammar leaves out the
// shapes md4c 0.4.8 reads otherwise than GFM that are no matter of tables or
// links (each where it is left out, with why), and a few where Tamsel's
// tables do not follow GFM yet (said so where they are left out).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "support/gfm_oracle.hpp"

namespace {

constexpr std::size_t maxText = 3 * 1024;

class grammar {
public:
    grammar(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Blank lines one at a time, in quotes too: md4c 0.4.8 ends a list at
    // two, as GFM no longer does.
    std::string text() {
        std::string blocks = blocksText(), out;
        bool lastBlank = false;
        for (std::size_t at = 0; at < blocks.size();) {
            const std::size_t nl = blocks.find('\n', at);
            const std::string_view l(blocks.data() + at, nl - at);
            const bool blank = l.find_first_not_of("> ") == std::string_view::npos;
            if (!blank || !lastBlank) out.append(l).push_back('\n');
            lastBlank = blank;
            at = nl + 1;
        }
        return out;
    }

private:
    std::string blocksText() {
        std::string out;
        while (at_ < size_ && out.size() < maxText) {
            block(out, "", 0);
            // Blocks end with their line feed: one blank line at the most
            // (md4c 0.4.8 ends a list at two, as GFM no longer does).
            if (pick(3) != 0) out += "\n";
        }
        return out;
    }

    unsigned byte() { return at_ < size_ ? data_[at_++] : 0; }
    unsigned pick(unsigned n) { return byte() % n; }

    // One inline piece: words, punctuation GFM reads, markup, addresses.
    void atom(std::string& out) {
        static constexpr std::string_view atoms[] = {
            "a",
            "b c",
            "foo",
            "|",
            "\\|",
            "`x` y",
            "`x`",
            "*a*",
            "_b_",
            "**c**",
            "~~d~~",
            "*",
            "_",
            "www.a.org",
            "www.b.org/x",
            "http://e.org/x",
            "https://e.org/(y)",
            "a@b.cd",
            "mailto:x@y.zz",
            "'",
            "\"",
            "(",
            ")",
            "[z]",
            "[y](/u)",
            "<",
            "&lt;",
            "-",
            ":",
            ".",
            "\\",
            "x|y",
            "\\\\",
            "&amp;",
            "1.",
            // What opens a code span, a link or an autolink in one cell and
            // may close it in another.
            "`",
            "``",
            "[",
            "](",
            "||",
        };
        out += atoms[pick(std::size(atoms))];
    }

    // Atoms apart, so that an address ends at a space as in both renderers
    // (GFM's runs into the markup right after it, md4c's stops there); and a
    // line opens no block of its own with a marker.
    void inlineLine(std::string& out) {
        const unsigned n = 1 + pick(5);
        for (unsigned i = 0; i < n; ++i) {
            if (i > 0) out += ' ';
            const std::size_t at = out.size();
            atom(out);
            const std::string_view a(out.data() + at, out.size() - at);
            if (i == 0 && (a == "*" || a == "-" || a == "_" || a == "1.")) out.insert(at, "x");
        }
    }

    // A table: a header of 1 to 4 cells, a delimiter row (mostly of as many
    // cells, of one to three hyphens, with colons, pipes and indentation of
    // its own), and up to three rows of any number of cells.
    void table(std::string& out, const std::string& lead, int depth) {
        const unsigned cells = 1 + pick(4);
        const bool outer = pick(3) != 0;
        const auto row = [&](unsigned n) {
            if (outer) out += '|';
            for (unsigned i = 0; i < n; ++i) {
                out += ' ';
                inlineLine(out);
                out += ' ';
                if (i + 1 < n || outer) out += '|';
            }
            out += '\n';
        };
        out += lead;
        row(cells);
        out += lead;
        out += std::string(pick(6), ' ');
        unsigned delimiters = cells;
        if (pick(5) == 0) delimiters += pick(3) - 1u;
        if (outer || delimiters == 1 || pick(2)) out += '|';
        for (unsigned i = 0; i < delimiters; ++i) {
            if (i > 0) out += '|';
            if (pick(4) == 0) out += ':';
            out += std::string(1 + pick(3), '-');
            if (pick(4) == 0) out += ':';
        }
        if (outer) out += '|';
        out += '\n';
        for (unsigned r = pick(4); r > 0; --r) {
            out += lead;
            // A row indented as code ends the table and is code.
            if (pick(6) == 0) out += std::string(1 + pick(5), ' ');
            // A row of no cell ("|") ends a table and opens a paragraph;
            // in a list item md4c 0.4.8 needs a blank line for it, which
            // makes the list loose.
            row(depth == 0 ? pick(cells + 2) : 1 + pick(cells + 1));
        }
    }

    // One block, each of its lines after `lead` (the containers' markers);
    // `depth` bounds the nesting. A definition has a blank line after it:
    // cmark-gfm may take it for a table's header, where it is no definition.
    // Code and definitions stand at the top only:
    // md4c 0.4.8 reads them in list items otherwise than GFM (where an item's
    // code starts, whether a definition makes it loose), which is no matter
    // of tables or links and would hide what is.
    void block(std::string& out, const std::string& lead, int depth) {
        enum { paragraph, table_, fence, code, definition, item, quote };
        static constexpr int top[] = {paragraph, paragraph, table_, table_, fence, code, definition, item, item, quote};
        static constexpr int inner[] = {paragraph, paragraph, table_, table_, item, quote};
        static constexpr int deepest[] = {paragraph, table_, table_};
        const int kind = depth == 0  ? top[pick(std::size(top))]
                         : depth < 2 ? inner[pick(std::size(inner))]
                                     : deepest[pick(std::size(deepest))];
        switch (kind) {
            case paragraph:
                for (unsigned n = 1 + pick(3); n > 0; --n) {
                    out += lead;
                    if (depth == 0 && pick(5) == 0) out += std::string(1 + pick(4), ' ');
                    inlineLine(out);
                    out += '\n';
                }
                break;
            case table_: table(out, lead, depth); break;
            case fence:
                out += lead + (pick(2) ? "```\n" : "~~~ c\n");
                out += lead;
                inlineLine(out);
                out += "\n";
                if (pick(4) != 0) out += lead + (out.find("```") != std::string::npos ? "```\n" : "~~~\n");
                break;
            case code:
                out += lead + "    ";
                inlineLine(out);
                out += '\n';
                break;
            case definition: out += lead + (pick(2) ? "[x]: /u\n\n" : "[y]: http://e.org 't'\n\n"); break;
            case item: {
                // A list item: its first block after the marker, the rest
                // indented to its content or lazy.
                // Not "2)": md4c 0.4.8 lets a list that starts at 2 interrupt a
                // paragraph, as GFM does not.
                static constexpr std::string_view markers[] = {"- ", "* ", "1. ", "1) "};
                const std::string_view marker = markers[pick(std::size(markers))];
                // Not an item itself: md4c 0.4.8 reads "- - a" and the blank
                // lines after it otherwise than GFM (which list is loose).
                std::string first;
                block(first, "", depth + 1);
                if (first.find_first_of("-*1") == 0) first.insert(0, "x");
                std::string inner = lead + std::string(marker.size(), ' ');
                bool firstLine = true;
                for (std::size_t at = 0; at < first.size();) {
                    const std::size_t nl = first.find('\n', at);
                    const std::string_view line(first.data() + at, nl - at);
                    out += firstLine ? lead + std::string(marker) : (pick(3) == 0 ? lead : inner);
                    // The marker's own spaces only: md4c 0.4.8 places an
                    // item's content otherwise after more.
                    out += firstLine ? line.substr(std::min(line.find_first_not_of(' '), line.size())) : line;
                    out += '\n';
                    firstLine = false;
                    at = nl + 1;
                }
                if (pick(3) == 0) {
                    if (pick(2)) out += lead + "\n";
                    block(out, inner, depth + 1);
                }
                break;
            }
            case quote: {
                std::string quoted;
                block(quoted, "", depth + 1);
                for (std::size_t at = 0; at < quoted.size();) {
                    const std::size_t nl = quoted.find('\n', at);
                    // A lazy line leaves the marker out.
                    out += (at > 0 && pick(4) == 0) ? lead : lead + (pick(2) ? "> " : ">");
                    out.append(quoted, at, nl - at);
                    out += '\n';
                    at = nl + 1;
                }
            }
        }
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

bool plainUTF8(std::string_view s) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    for (auto left = static_cast<utf8proc_ssize_t>(s.size()); left > 0;) {
        utf8proc_int32_t c = 0;
        const auto n = utf8proc_iterate(p, left, &c);
        if (n <= 0 || (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) return false;
        p += n;
        left -= n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    // A first byte 0xFF takes the rest as the text itself: the seeds that
    // hold shapes found before, readable as they are. Only UTF-8 without
    // controls but tab and line feed: Tamsel writes U+FFFD for what is none
    // and for controls, reads a carriage return as a line feed and writes
    // line tabulation and form feed as spaces, on purpose, before any stage.
    const bool raw = size > 0 && data[0] == 0xFF;
    const std::string text =
        raw ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : grammar(data, size).text();
    if (raw && !plainUTF8(text)) return 0;
    namespace t = tamsel::testing;
    const t::comparison c = t::compareWithCmark(text, t::compareBy::elementsAndText);
    if (c.same || !c.reason.empty()) return 0;
    std::fprintf(stderr,
                 "invariant broken: the page differs from cmark-gfm's\n--- text\n%s--- tamsel, from where they "
                 "part\n%s\n--- cmark-gfm\n%s\n--- tamsel page\n%s\n--- cmark-gfm page\n%s\n",
                 text.c_str(), c.tamsel.c_str(), c.cmark.c_str(), c.tamselPage.c_str(), c.cmarkPage.c_str());
    // GFM_DIFF_GO_ON=1 reports every difference and goes on, to survey what a run finds.
    if (!std::getenv("GFM_DIFF_GO_ON")) std::abort();
    return 0;
}
