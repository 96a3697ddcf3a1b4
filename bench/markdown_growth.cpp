// How the first view of a chapter (RenderMarkdown on a text it has not seen)
// grows with the size of the text, shape by shape, and what pathological shapes
// cost against ordinary prose of the same size.
//
// Growth: each shape at 128 KiB, 512 KiB, 1 MiB and 4 MiB, the exponent
// log(t 4M / t 128K) / log(32) (target at most 1.2) and, at the largest size
// measured, the ratio to prose of that size. Then pathological texts of fixed shape,
// each against prose of its own size (target at most 25). Last, each stage of
// the pipeline timed on its own for every shape.
//
// Every run renders a text never rendered before (a last line of its own), so
// no figure is a cache hit. A figure marked "p" is the pipeline showing the
// text as plain text (<pre class="markdown-source">) rather than converting it.
//
// Each render runs in a child process forked for it, which reports its time
// through a pipe: a render that does not end within the hard limit is cut
// off, and one that dies (out of memory, a crash) costs its figure, not the
// run. A shape whose render took over 10 s is not measured at larger sizes.

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "markdown_texts.hpp"
#include "platform/log.hpp"
#include "web/markdown.hpp"
#include "web/markdown/pipeline.hpp"

namespace {

using tamsel::bench::median;
using tamsel::bench::msOf;

constexpr double kBudgetMs = 10'000;  // a shape over this is not tried larger
constexpr int kHardLimitSeconds = 60;
constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// ---- one render in a child process ----

struct Outcome {
    enum Kind { done, cutOff, failed } kind = failed;
    double ms = 0;
    bool plain = false;
    std::string why;  // when failed
};

struct Report {
    double ms;
    int ok;
    int plain;
};

// Each run's text gets a last line no other run has.
std::string freshText(const std::string& base) {
    static unsigned long run = 0;
    return base + "\n\nRun " + std::to_string(++run) + " of this benchmark.\n";
}

Outcome firstView(const std::string& base) {
    const std::string text = freshText(base);
    int fds[2];
    if (pipe(fds) != 0) return {Outcome::failed, 0, false, std::strerror(errno)};
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return {Outcome::failed, 0, false, std::strerror(errno)};
    if (pid == 0) {
        close(fds[0]);
        Report r{0, 0, 0};
        std::optional<bool> plain;
        r.ms = msOf([&] {
            auto html = tamsel::web::RenderMarkdown(text);
            if (html) plain = html->str().starts_with("<pre class=\"markdown-source\">");
        });
        r.ok = plain.has_value();
        r.plain = plain.value_or(false);
        ssize_t n = write(fds[1], &r, sizeof r);
        _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    Outcome out;
    pollfd p{fds[0], POLLIN, 0};
    int ready;
    do ready = poll(&p, 1, kHardLimitSeconds * 1000);
    while (ready < 0 && errno == EINTR);
    Report r{};
    if (ready == 0) {
        kill(pid, SIGKILL);
        out = {Outcome::cutOff, kHardLimitSeconds * 1000.0, false, {}};
    } else if (read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
        out = r.ok ? Outcome{Outcome::done, r.ms, r.plain != 0, {}}
                   : Outcome{Outcome::failed, r.ms, false, "RenderMarkdown returned an error"};
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (out.kind == Outcome::failed && out.why.empty())
        out.why = WIFSIGNALED(status) ? std::string("killed by ") + strsignal(WTERMSIG(status)) : "no report";
    return out;
}

// ---- a figure: the median of a few runs ----

struct Figure {
    std::vector<double> ms;
    bool plain = false;
    bool cutOff = false;
    std::string failure;
    bool skipped = false;

    bool usable() const { return !ms.empty() && !cutOff && failure.empty(); }
    double value() const { return median(ms); }
    bool overBudget() const { return cutOff || !failure.empty() || (!ms.empty() && ms.back() > kBudgetMs); }

    // Adds a run; false when the figure needs no more runs.
    bool add(const Outcome& o) {
        if (o.kind == Outcome::cutOff) cutOff = true;
        if (o.kind == Outcome::failed) failure = o.why;
        if (o.kind != Outcome::done) return false;
        ms.push_back(o.ms);
        plain = plain || o.plain;
        return o.ms <= kBudgetMs;
    }

    std::string fewerRuns() const {
        return std::to_string(ms.size()) + (ms.size() == 1 ? " run" : " runs") + ", the last over " +
               std::to_string(static_cast<int>(kBudgetMs / 1000)) + " s";
    }

    std::string cell() const {
        if (skipped) return "skipped";
        if (cutOff) return "cut off";
        if (!failure.empty()) return "failed";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f%s", value(), plain ? "p" : "");
        return buf;
    }
};

// ---- texts ----

// Lines from `line(i)`, i = 0, 1, ..., until the text holds `bytes`.
std::string linesUpTo(std::size_t bytes, const std::function<std::string(int)>& line, std::string text = {}) {
    for (int i = 0; text.size() < bytes; ++i) text += line(i);
    return text;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

std::string oneHighlightedBlock(std::size_t bytes) {
    std::string s = linesUpTo(
        bytes - 4,
        [](int i) {
            const std::string n = std::to_string(i);
            return "def step_" + n + "(values, limit=" + n + "):\n    \"\"\"Sums what is below the limit.\"\"\"\n" +
                   "    total = sum(v * " + n + " for v in values if v < limit)  # cheap\n    return {'step': " + n +
                   ", 'total': total}\n\n";
        },
        "```python\n");
    return s + "```\n";
}

std::string smallHighlightedBlocks(std::size_t bytes) {
    return linesUpTo(bytes, [](int i) {
        return "Step " + std::to_string(i) + ":\n\n" +
               std::string(tamsel::bench::kCode[static_cast<std::size_t>(i) % tamsel::bench::kCode.size()]) + "\n";
    });
}

std::string callouts(std::size_t bytes) {
    return linesUpTo(bytes, [](int i) {
        const std::string n = std::to_string(i);
        return "> [!" +
               std::string(tamsel::bench::kCallouts[static_cast<std::size_t>(i) % tamsel::bench::kCallouts.size()]) +
               "]\n> Callout " + n + " keeps the *hot* path free of allocations; see [the notes](/notes/" + n +
               ").\n\n";
    });
}

std::string tableRows(std::size_t bytes) {
    return linesUpTo(
        bytes,
        [](int i) {
            const std::string n = std::to_string(i);
            return "| row " + n + " | `code_" + n + "()` | *ordered* keys | " + n + " ms |\n";
        },
        "| Row | Call | Notes | Time |\n|:----|:----:|-------|-----:|\n");
}

std::string headings(std::size_t bytes) {
    return linesUpTo(bytes, [](int i) {
        const std::string n = std::to_string(i);
        return "## Heading " + n + ": a *topic* of its own\n\nOne line under heading " + n + ".\n\n";
    });
}

std::string emphasisRuns(std::size_t bytes) {
    return linesUpTo(bytes, [](int i) {
        return std::string("*a* **b** ***c*** _d_ __e__ ~~f~~ *g **h** i* _j __k__ l_ m**n**o\n") +
               (i % 16 == 15 ? "\n" : "");
    });
}

std::string bracketNests(std::size_t bytes) {
    return linesUpTo(bytes, [](int i) {
        return std::string("[a [b [c](/u)](/v)](/w) ![x ![y ![z](/i.png)](/j.png)](/k.png) [[[d]]] [e]\n") +
               (i % 8 == 7 ? "\n" : "");
    });
}

std::string deepQuotes(std::size_t bytes) {
    const std::string markers = repeated("> ", 20);
    return linesUpTo(bytes, [&markers](int i) {
        return markers + (i % 8 == 7 ? "\n" : "line " + std::to_string(i) + " of a quoted *text*\n");
    });
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"prose", [](std::size_t n) { return tamsel::bench::prose(n); }},
        {"realistic chapter", [](std::size_t n) { return tamsel::bench::chapter(n); }},
        {"one highlighted block", oneHighlightedBlock},
        {"small highlighted blocks", smallHighlightedBlocks},
        {"callouts", callouts},
        {"table, many rows", tableRows},
        {"distinct headings", headings},
        {"emphasis runs", emphasisRuns},
        {"bracket and image nests", bracketNests},
        {"deep quotes (20)", deepQuotes},
    };
    return all;
}

// ---- pathological texts ----

struct Pathological {
    const char* name;
    std::function<std::string()> make;
};

std::string nestedBrackets(bool withDefinition) {
    std::string s = withDefinition ? "[a]: /url\n\n" : "";
    return s + repeated("[", 50'000) + "a" + repeated("]", 50'000) + "\n";
}

std::string nestedLists() {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += std::string(2 * static_cast<std::size_t>(i), ' ') + "* a\n";
    return s;
}

std::string backtickRuns() {
    std::string s;
    for (std::size_t i = 1; i <= 2000; ++i) s.append(1, 'e').append(i, '`');
    return s + "\n";
}

std::string manyDefinitions() {
    std::string s;
    for (int i = 0; i < 300'000; ++i) s += "[d" + std::to_string(i) + "]: /u" + std::to_string(i) + "\n";
    return s + "\n[d0] [d150000] [d299999]\n";
}

std::string wideTable() {
    return repeated("| a ", 10'000) + "|\n" + repeated("| - ", 10'000) + "|\n" + repeated("| b ", 10'000) + "|\n" +
           repeated("| c ", 10'000) + "|\n";
}

std::string bigDefinitionUsedOften() {
    std::string s = "[a]: /";
    s += std::string(50'000 - s.size() - 1, 'u') + "\n\n";
    return s + repeated("[a] ", 50'000) + "\n";
}

const std::vector<Pathological>& pathological() {
    constexpr std::size_t n = 65'000;
    static const std::vector<Pathological> all = {
        {"'*a **a ' x65000 'b' ' a** a*' x65000",
         [] { return repeated("*a **a ", n) + "b" + repeated(" a** a*", n) + "\n"; }},
        {"'a_ ' x65000", [] { return repeated("a_ ", n) + "\n"; }},
        {"'_a ' x65000", [] { return repeated("_a ", n) + "\n"; }},
        {"'a]' x65000", [] { return repeated("a]", n) + "\n"; }},
        {"'[a' x65000", [] { return repeated("[a", n) + "\n"; }},
        {"'*a_ ' x65000", [] { return repeated("*a_ ", n) + "\n"; }},
        {"'[ (](' x65000", [] { return repeated("[ (](", n) + "\n"; }},
        {"'[a](<b' x65000", [] { return repeated("[a](<b", n) + "\n"; }},
        {"'[a](b' x65000", [] { return repeated("[a](b", n) + "\n"; }},
        {"50,000 nested [ ]", [] { return nestedBrackets(false); }},
        {"50,000 nested [ ], a definition", [] { return nestedBrackets(true); }},
        {"50,000 nested '> '", [] { return repeated("> ", 50'000) + "a\n"; }},
        {"1,000 nested list levels", nestedLists},
        {"backtick runs of 1..2000", backtickRuns},
        {"300,000 link definitions", manyDefinitions},
        {"table of 10,000 columns", wideTable},
        {"'x' '<?' x50000", [] { return repeated("<?", 50'000).insert(0, 1, 'x') + "\n"; }},
        {"'![[]()' x33000", [] { return repeated("![[]()", 33'000) + "\n"; }},
        {"'a***' x65000", [] { return repeated("a***", n) + "\n"; }},
        {"'www._' x50000 'x'", [] { return repeated("www._", 50'000) + "x\n"; }},
        {"'](['\\n' x50000", [] { return repeated("]([\n", 50'000); }},
        {"50,000-byte definition used 50,000x", bigDefinitionUsedOften},
        {"'*a **a ' x65000", [] { return repeated("*a **a ", n) + "\n"; }},
        {"100,000 code blocks, languages unknown",
         [] {
             std::string s;
             for (int i = 0; i < 100'000; ++i) s += "```x" + std::to_string(i) + "\n.\n```\n";
             return s;
         }},
    };
    return all;
}

std::string sizeName(std::size_t bytes) {
    return bytes >= MiB ? std::to_string(bytes / MiB) + " MiB" : std::to_string(bytes / KiB) + " KiB";
}

void growth() {
    const std::vector<std::size_t> sizes = {128 * KiB, 512 * KiB, 1 * MiB, 4 * MiB};
    const std::vector<int> runs = {5, 5, 3, 3};
    const auto& all = shapes();
    std::vector<std::vector<Figure>> figures(all.size(), std::vector<Figure>(sizes.size()));
    std::vector<bool> stopped(all.size(), false);

    for (std::size_t k = 0; k < sizes.size(); ++k) {
        std::fprintf(stderr, "markdown_growth: shapes at %s\n", sizeName(sizes[k]).c_str());
        std::vector<std::string> texts(all.size());
        std::vector<bool> more(all.size());
        for (std::size_t s = 0; s < all.size(); ++s) {
            figures[s][k].skipped = stopped[s];
            more[s] = !stopped[s];
            if (more[s]) texts[s] = all[s].make(sizes[k]);
        }
        for (int r = 0; r < runs[k]; ++r)
            for (std::size_t s = 0; s < all.size(); ++s)
                if (more[s]) more[s] = figures[s][k].add(firstView(texts[s]));
        for (std::size_t s = 0; s < all.size(); ++s) stopped[s] = stopped[s] || figures[s][k].overBudget();
    }

    std::printf("First view of RenderMarkdown by shape and size: median ms of %d, %d, %d, %d runs\n", runs[0], runs[1],
                runs[2], runs[3]);
    std::printf("%-26s", "shape");
    for (auto size : sizes) std::printf("%11s", sizeName(size).c_str());
    std::printf("  %-24s %s\n", "exponent (target <= 1.2)", "/ prose at the largest");
    std::vector<std::string> notes;
    for (std::size_t s = 0; s < all.size(); ++s) {
        std::printf("%-26s", all[s].name);
        std::size_t largest = 0;
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            const Figure& f = figures[s][k];
            std::printf("%11s", f.cell().c_str());
            if (f.usable()) largest = k;
            const std::string where = std::string(all[s].name) + ", " + sizeName(sizes[k]) + ": ";
            if (f.skipped) {
                notes.push_back(where + "skipped (over " + std::to_string(static_cast<int>(kBudgetMs / 1000)) + " s)");
            } else if (f.usable() && f.ms.size() < static_cast<std::size_t>(runs[k])) {
                notes.push_back(where + f.fewerRuns());
            } else if (f.cutOff) {
                notes.push_back(where + "cut off after " + std::to_string(kHardLimitSeconds) + " s");
            } else if (!f.failure.empty()) {
                notes.push_back(where + "failed, " + f.failure);
            }
        }
        const Figure& first = figures[s][0];
        char exponent[40] = "-";
        if (first.usable() && largest > 0) {
            const double e = std::log(figures[s][largest].value() / first.value()) /
                             std::log(static_cast<double>(sizes[largest] / sizes[0]));
            const char* plain = first.plain || figures[s][largest].plain ? "p" : "";
            if (largest + 1 == sizes.size())
                std::snprintf(exponent, sizeof exponent, "%.2f%s", e, plain);
            else
                std::snprintf(exponent, sizeof exponent, "%.2f%s to %s", e, plain, sizeName(sizes[largest]).c_str());
        }
        char ratio[40] = "-";
        const Figure& prose = figures[0][largest];
        if (figures[s][largest].usable() && prose.usable())
            std::snprintf(ratio, sizeof ratio, "%.2f at %s", figures[s][largest].value() / prose.value(),
                          sizeName(sizes[largest]).c_str());
        std::printf("  %-24s %s\n", exponent, ratio);
    }
    for (const auto& n : notes) std::printf("  %s\n", n.c_str());
}

void pathologicalTexts() {
    std::printf(
        "\nPathological texts against prose of the same size: median ms of 5 runs (3 over 1 MiB), interleaved\n");
    std::printf("%-38s %10s %10s %10s  %s\n", "text", "bytes", "ms", "prose ms", "ratio (target <= 25)");
    for (const auto& h : pathological()) {
        std::fprintf(stderr, "markdown_growth: %s\n", h.name);
        const std::string text = h.make();
        const std::string plain = tamsel::bench::prose(text.size());
        Figure shape, prose;
        const int runs = text.size() > MiB ? 3 : 5;
        bool more = true;
        for (int r = 0; r < runs && more; ++r) {
            prose.add(firstView(plain));
            more = shape.add(firstView(text));
        }
        char ratio[64] = "-";
        if (shape.usable() && prose.usable())
            std::snprintf(ratio, sizeof ratio, "%.2f%s%s%s", shape.value() / prose.value(), more ? "" : " (",
                          more ? "" : shape.fewerRuns().c_str(), more ? "" : ")");
        else if (shape.cutOff)
            std::snprintf(ratio, sizeof ratio, "cut off after %d s", kHardLimitSeconds);
        else if (!shape.failure.empty())
            std::snprintf(ratio, sizeof ratio, "failed, %s", shape.failure.c_str());
        std::printf("%-38s %10zu %10s %10s  %s\n", h.name, text.size(), shape.cell().c_str(), prose.cell().c_str(),
                    ratio);
    }
}

}  // namespace

// ---- each stage on its own ----

// The stages of a first view, timed apart at 128 KiB and 4 MiB for every shape,
// with each stage's growth exponent: the input stage (normalising, delimiter
// rows, guards), the conversion (md4c with callouts and highlighting), the
// sanitiser's one pass and the scroll regions.
void stages() {
    namespace md = tamsel::web::markdown;
    constexpr std::size_t sizes[] = {128 * KiB, 4 * MiB};
    constexpr const char* names[] = {"input", "convert", "sanitise", "regions"};
    std::printf("\nEach stage on its own: median ms of 3 runs at 128 KiB and 4 MiB, and the exponent\n");
    std::printf("%-26s", "shape");
    for (auto* n : names) std::printf(" %22s", n);
    std::printf("\n");
    for (const auto& shape : shapes()) {
        double ms[2][4];
        for (int k = 0; k < 2; ++k) {
            const std::string text = shape.make(sizes[k]);
            std::vector<double> t[4];
            for (int r = 0; r < 3; ++r) {
                md::stageTimes st;
                (void)md::renderStages(text, &st);
                t[0].push_back(st.inputMs);
                t[1].push_back(st.convertMs);
                t[2].push_back(st.sanitiseMs);
                t[3].push_back(st.regionsMs);
            }
            for (int st = 0; st < 4; ++st) ms[k][st] = median(t[st]);
        }
        std::printf("%-26s", shape.name);
        for (int st = 0; st < 4; ++st) {
            const double e = std::log(std::max(ms[1][st], 1e-3) / std::max(ms[0][st], 1e-3)) / std::log(32.0);
            std::printf(" %7.1f %7.1f %6.2f", ms[0][st], ms[1][st], e);
        }
        std::printf("\n");
    }
}

int main(int argc, char** argv) {
    // `markdown_growth stages` prints the stage table alone.
    const bool stagesOnly = argc > 1 && std::string_view(argv[1]) == "stages";
    tamsel::platform::log::setSink([](std::string_view) {});
    // The allocator as the server sets it up (src/app/run.cpp).
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Renders here load what every child would otherwise load on its first
    // render (the highlighter's syntax definitions for the chapter's languages).
    for (const auto& s : shapes()) (void)tamsel::web::RenderMarkdown(s.make(16 * KiB));

    std::printf("Runs in a child process each, cut off after %d s; a shape over %d s is not tried larger.\n",
                kHardLimitSeconds, static_cast<int>(kBudgetMs / 1000));
    std::printf("\"p\": the pipeline showed the text as plain text instead of converting it.\n\n");
    if (!stagesOnly) {
        growth();
        pathologicalTexts();
    }
    stages();
    return 0;
}
