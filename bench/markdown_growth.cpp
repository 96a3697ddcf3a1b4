// How the first view of a chapter (RenderMarkdown on a text it has not seen)
// grows with the size of the text, shape by shape and layout by layout, and
// what pathological shapes cost against ordinary prose of the same size.
//
// Growth: each shape of markdown_shapes.hpp in each of its layouts at 8 KiB to
// 4 MiB, the exponent from 128 KiB to 4 MiB (log(t2 / t1) / log(bytes2 /
// bytes1), target at most 1.2), the exponent of the last step, the page's bytes
// per text byte (the largest over the sizes, target at most 64) and the ratio
// to prose of the same size (target at most 25). Then fenced code of ordinary
// lines against one long line of the same tokens at 8 KiB to 1 MiB (exponent
// from 32 KiB, target at most 1.2; ratio to the ordinary lines, target at most
// 5). Then pathological texts of fixed shape, each against prose of its own
// size. Last, each stage of the pipeline timed on its own for every row.
//
// Every run renders a text never rendered before (a last line of its own), so
// no figure is a cache hit. A figure marked "p" is the pipeline showing the
// text as plain text (<pre class="markdown-source">) rather than converting it.
//
// Each render runs in a child process forked for it, one at a time (renders
// side by side would share caches and cores and move each other's figures),
// which reports through a pipe: a render that does not end within the hard
// limit is cut off, one that needs more memory than the child's limit fails
// as out of memory, and one that dies costs its figure, not the run. A row
// whose render took over the budget is not measured at larger sizes; a
// figure stops taking runs once its runs add up to the budget.
//
// Then costly shapes behind each stage's trigger (markdown_shapes.hpp) from
// 256 KiB to 4 MiB.
//
// `markdown_growth stages` prints the stage table alone, `markdown_growth
// composed` measures the composed shapes alone; any other argument keeps only
// the rows whose name holds it (prose and the ordinary code lines, the
// references, stay).

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "markdown_shapes.hpp"
#include "markdown_texts.hpp"
#include "platform/log.hpp"
#include "platform/memory_return.hpp"
#include "web/markdown.hpp"
#include "web/markdown/pipeline.hpp"

namespace {

namespace sh = tamsel::bench::shapes;
using tamsel::bench::median;
using tamsel::bench::msOf;

constexpr double kBudgetMs = 5'000;  // a row over this is not tried larger
constexpr int kHardLimitSeconds = 60;
constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
constexpr std::size_t kMemoryLimit = 3 * 1024 * MiB;  // a child's, over what it inherits
constexpr double kExponentTarget = 1.2, kBytesTarget = 64, kProseTarget = 25, kOrdinaryTarget = 5;

std::string sizeName(std::size_t bytes) {
    return bytes >= MiB ? std::to_string(bytes / MiB) + " MiB" : std::to_string(bytes / KiB) + " KiB";
}

// ---- one render in a child process ----

enum class Mode { firstView, stages };

struct Report {
    enum Status { ok, error, outOfMemory } status = error;
    double ms = 0;
    bool plain = false;
    std::size_t pageBytes = 0;
    double stageMs[4] = {0, 0, 0, 0};  // Mode::stages: input, convert, sanitise, regions
};

struct Outcome {
    enum Kind { done, cutOff, failed } kind = failed;
    Report report;
    std::string why;  // when failed
};

// Each run's text gets a last line no other run has.
std::string freshText(const std::string& base) {
    static unsigned long run = 0;
    return base + "\n\nRun " + std::to_string(++run) + " of this benchmark.\n";
}

// The child's address space is bounded, so that a page of gigabytes fails
// here as it would under a server's limit instead of calling the OOM killer
// onto a shared machine.
void limitMemory() {
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kMemoryLimit;
    rlimit r{limit, limit};
    setrlimit(RLIMIT_AS, &r);
}

Report renderInChild(const std::string& text, Mode mode) {
    namespace md = tamsel::web::markdown;
    Report r;
    const auto start = tamsel::bench::Clock::now();
    try {
        if (mode == Mode::firstView) {
            std::optional<std::string_view> page;
            std::optional<tamsel::platform::Result<tamsel::web::html::SafeHTML>> html;
            r.ms = msOf([&] { html.emplace(tamsel::web::RenderMarkdown(text)); });
            if (*html) {
                r.status = Report::ok;
                r.pageBytes = (**html).str().size();
                r.plain = (**html).str().starts_with("<pre class=\"markdown-source\">");
            }
        } else {
            md::stageTimes st;
            std::optional<tamsel::platform::Result<md::rendered>> out;
            r.ms = msOf([&] { out.emplace(md::renderStages(text, &st)); });
            if (*out) {
                r.status = Report::ok;
                r.pageBytes = (**out).page.size();
                r.plain = (**out).page.starts_with("<pre class=\"markdown-source\">");
            }
            r.stageMs[0] = st.inputMs, r.stageMs[1] = st.convertMs, r.stageMs[2] = st.sanitiseMs,
            r.stageMs[3] = st.regionsMs;
        }
    } catch (const std::bad_alloc&) {
        r.status = Report::outOfMemory;
        r.ms = std::chrono::duration<double, std::milli>(tamsel::bench::Clock::now() - start).count();
    }
    return r;
}

Outcome inChild(const std::string& base, Mode mode) {
    const std::string text = freshText(base);
    int fds[2];
    if (pipe(fds) != 0) return {Outcome::failed, {}, std::strerror(errno)};
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return {Outcome::failed, {}, std::strerror(errno)};
    if (pid == 0) {
        close(fds[0]);
        limitMemory();
        const Report r = renderInChild(text, mode);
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
        out = {Outcome::cutOff, {}, {}};
        out.report.ms = kHardLimitSeconds * 1000.0;
    } else if (read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
        out.report = r;
        if (r.status == Report::ok) out.kind = Outcome::done;
        if (r.status == Report::error) out.why = "RenderMarkdown returned an error";
        if (r.status == Report::outOfMemory)
            out.why = "out of memory (" + sizeName(kMemoryLimit) + " a child), after " +
                      std::to_string(static_cast<int>(r.ms)) + " ms";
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
    std::vector<double> stageMs[4];
    std::size_t textBytes = 0, pageBytes = 0;
    bool plain = false;
    bool cutOff = false;
    std::string failure;
    bool skipped = false;  // not tried: the row was over the budget at a smaller size
    bool absent = false;   // the layout does not apply to the shape

    bool usable() const { return !ms.empty() && !cutOff && failure.empty(); }
    double value() const { return median(ms); }
    double sum() const {
        double s = 0;
        for (double m : ms) s += m;
        return s;
    }
    bool overBudget() const { return cutOff || !failure.empty() || (!ms.empty() && ms.back() > kBudgetMs); }
    double bytesPerByte() const { return textBytes ? static_cast<double>(pageBytes) / textBytes : 0; }
    // (slowest - fastest) / median, over three runs or more.
    double spread() const {
        if (ms.size() < 3) return 0;
        auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
        return (*hi - *lo) / value();
    }

    // Adds a run; false when the figure needs no more runs.
    bool add(const Outcome& o) {
        if (o.kind == Outcome::cutOff) cutOff = true;
        if (o.kind == Outcome::failed) failure = o.why;
        if (o.kind != Outcome::done) return false;
        ms.push_back(o.report.ms);
        for (int s = 0; s < 4; ++s) stageMs[s].push_back(o.report.stageMs[s]);
        pageBytes = std::max(pageBytes, o.report.pageBytes);
        plain = plain || o.report.plain;
        return o.report.ms <= kBudgetMs && sum() <= kBudgetMs;
    }

    std::string cell() const {
        if (absent) return "";
        if (skipped) return "-";
        if (cutOff) return "cut off";
        if (!failure.empty()) return failure.starts_with("out of memory") ? "no memory" : "failed";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f%s", value(), plain ? "p" : "");
        return buf;
    }
};

// ---- rows: a text of any size, measured at every size ----

struct Row {
    std::string group;  // the shape or the code
    std::string name;   // the layout
    std::function<std::optional<std::string>(std::size_t)> text;
    std::size_t reference = 0;  // the row the ratio is taken against, at the same size
    std::vector<Figure> figures;

    std::string fullName() const { return group + " / " + name; }
};

struct Table {
    std::string title;
    std::vector<std::size_t> sizes;
    std::vector<int> runs;
    std::size_t from;  // the size the exponent is taken from
    const char* referenceName;
    double referenceTarget;
    std::vector<Row> rows;
    bool byStage = true;  // timed stage by stage too
};

// Every row at every size, smallest first; a size's runs are interleaved over
// the rows so that a change of the machine's load falls on all of them.
void measure(Table& t, Mode mode, bool quiet) {
    for (auto& row : t.rows) row.figures.assign(t.sizes.size(), Figure{});
    std::vector<bool> stopped(t.rows.size(), false);
    for (std::size_t k = 0; k < t.sizes.size(); ++k) {
        if (!quiet) std::fprintf(stderr, "markdown_growth: %s at %s\n", t.title.c_str(), sizeName(t.sizes[k]).c_str());
        std::vector<std::optional<std::string>> texts(t.rows.size());
        std::vector<bool> more(t.rows.size(), false);
        for (std::size_t s = 0; s < t.rows.size(); ++s) {
            Figure& f = t.rows[s].figures[k];
            f.skipped = stopped[s];
            if (stopped[s]) continue;
            texts[s] = t.rows[s].text(t.sizes[k]);
            f.absent = !texts[s];
            if (texts[s]) f.textBytes = texts[s]->size();
            more[s] = texts[s].has_value();
        }
        for (int r = 0; r < t.runs[k]; ++r)
            for (std::size_t s = 0; s < t.rows.size(); ++s)
                if (more[s]) more[s] = t.rows[s].figures[k].add(inChild(*texts[s], mode));
        for (std::size_t s = 0; s < t.rows.size(); ++s) {
            const Figure& f = t.rows[s].figures[k];
            stopped[s] = stopped[s] || f.absent || f.overBudget();
        }
    }
}

double exponentOf(const Figure& a, const Figure& b) {
    return std::log(b.value() / a.value()) / std::log(static_cast<double>(b.textBytes) / a.textBytes);
}

// The last usable size of a row, if any.
std::optional<std::size_t> largestOf(const Row& row) {
    std::optional<std::size_t> largest;
    for (std::size_t k = 0; k < row.figures.size(); ++k)
        if (row.figures[k].usable()) largest = k;
    return largest;
}

// The size a row's exponent is taken from: the table's, or the smallest
// measured when the row has no figure there.
std::optional<std::size_t> firstOf(const Row& row, std::size_t from) {
    if (row.figures[from].usable()) return from;
    for (std::size_t k = 0; k < row.figures.size(); ++k)
        if (row.figures[k].usable()) return k;
    return std::nullopt;
}

struct Verdict {
    std::vector<std::string> exponent, bytes, ratio, budget;
};

std::string shortSize(std::size_t bytes) {
    return bytes >= MiB ? std::to_string(bytes / MiB) + "M" : std::to_string(bytes / KiB) + "K";
}

void print(const Table& t, Verdict& verdict) {
    std::printf("\n%s: median ms of ", t.title.c_str());
    for (std::size_t k = 0; k < t.sizes.size(); ++k) std::printf("%s%d", k ? ", " : "", t.runs[k]);
    std::printf(" runs\n");
    std::printf("%-28s", "shape / layout");
    for (auto size : t.sizes) std::printf("%10s", sizeName(size).c_str());
    std::printf(" %9s %-8s %6s %9s  %s\n", "exponent", "over", "last", "page B/B", t.referenceName);
    std::vector<std::string> notes;
    std::vector<std::pair<double, std::string>> spreads;
    std::string group;
    for (const Row& row : t.rows) {
        if (row.figures[0].absent) continue;
        if (row.group != group) std::printf("%s\n", (group = row.group).c_str());
        std::printf("  %-26s", row.name.c_str());
        double bytes = 0;
        for (std::size_t k = 0; k < t.sizes.size(); ++k) {
            const Figure& f = row.figures[k];
            std::printf("%10s", f.cell().c_str());
            if (f.usable()) bytes = std::max(bytes, f.bytesPerByte());
            if (f.usable() && f.ms.size() >= 3)
                spreads.push_back({f.spread(), row.fullName() + ", " + sizeName(t.sizes[k])});
            const std::string where = row.fullName() + ", " + sizeName(t.sizes[k]) + ": ";
            if (f.usable() && f.ms.size() < static_cast<std::size_t>(t.runs[k]))
                notes.push_back(where + std::to_string(f.ms.size()) + (f.ms.size() == 1 ? " run" : " runs") +
                                " (the budget)");
            else if (f.cutOff)
                notes.push_back(where + "cut off after " + std::to_string(kHardLimitSeconds) + " s");
            else if (!f.failure.empty())
                notes.push_back(where + "failed, " + f.failure);
        }
        // The exponent over the widest span measured from `from`, or from the
        // smallest size when the row did not get that far.
        const auto largest = largestOf(row);
        const auto first = firstOf(row, t.from);
        char exponent[16] = "-", over[16] = "", last[16] = "-";
        const bool stoppedEarly = largest && *largest + 1 < t.sizes.size();
        if (first && largest && *largest > *first) {
            const double e = exponentOf(row.figures[*first], row.figures[*largest]);
            std::snprintf(exponent, sizeof exponent, "%.2f%s", e, e > kExponentTarget ? " !" : "");
            std::snprintf(over, sizeof over, "%s-%s", shortSize(t.sizes[*first]).c_str(),
                          shortSize(t.sizes[*largest]).c_str());
            if (e > kExponentTarget) verdict.exponent.push_back(row.fullName() + " " + exponent + " " + over);
            const double step = exponentOf(row.figures[*largest - 1], row.figures[*largest]);
            std::snprintf(last, sizeof last, "%.2f", step);
        }
        if (stoppedEarly && largest) {
            const Figure& next = row.figures[*largest + 1];
            if (next.cutOff && row.figures[*largest].textBytes) {
                // At least this steep: the next size took longer than the hard limit.
                const double e = std::log(kHardLimitSeconds * 1000.0 / row.figures[*largest].value()) /
                                 std::log(static_cast<double>(t.sizes[*largest + 1]) / t.sizes[*largest]);
                std::snprintf(last, sizeof last, ">%.2f", e);
            }
            verdict.budget.push_back(row.fullName() + ": over the budget after " + sizeName(t.sizes[*largest]));
        } else if (!largest) {
            verdict.budget.push_back(row.fullName() + ": no size within the limits");
        }
        char perByte[16] = "-";
        if (bytes > 0) {
            std::snprintf(perByte, sizeof perByte, bytes >= 100 ? "%.0f%s" : "%.1f%s", bytes,
                          bytes > kBytesTarget ? " !" : "");
            if (bytes > kBytesTarget) verdict.bytes.push_back(row.fullName() + " " + perByte);
        }
        char ratio[40] = "-";
        if (largest) {
            const Figure& ref = t.rows[row.reference].figures[*largest];
            if (ref.usable()) {
                const double q = row.figures[*largest].value() / ref.value();
                std::snprintf(ratio, sizeof ratio, "%.2f%s at %s", q, q > t.referenceTarget ? " !" : "",
                              sizeName(t.sizes[*largest]).c_str());
                if (q > t.referenceTarget) verdict.ratio.push_back(row.fullName() + " " + ratio);
            }
        }
        std::printf(" %9s %-8s %6s %9s  %s\n", exponent, over, last, perByte, ratio);
    }
    for (const auto& n : notes) std::printf("  %s\n", n.c_str());
    if (!spreads.empty()) {
        std::sort(spreads.begin(), spreads.end());
        std::vector<double> all;
        for (auto& s : spreads) all.push_back(s.first);
        std::printf("  Noise, (slowest - fastest) / median of a figure's runs: median %.0f%%, largest %.0f%% (%s)\n",
                    100 * median(all), 100 * spreads.back().first, spreads.back().second.c_str());
    }
}

// Costly shapes behind each stage's trigger (markdown_shapes.hpp), against
// prose, from 256 KiB to 4 MiB.
Table composedTable(std::string_view only) {
    Table t{"Costly shapes behind each stage's trigger, by line end and container",
            {256 * KiB, 1 * MiB, 4 * MiB},
            {1, 1, 1},  // over a thousand rows: a figure of one run each
            0,
            "/ prose (<= 25)",
            kProseTarget,
            {}};
    t.byStage = false;  // too many rows to time stage by stage
    t.rows.push_back({"prose", "paragraphs", [](std::size_t n) { return tamsel::bench::prose(n); }, 0, {}});
    for (const auto& trigger : sh::triggers())
        for (const auto& costly : sh::costlies())
            for (const auto& end : sh::lineEnds())
                for (auto holder : sh::kHolders) {
                    if (!costly.lineShaped && (holder != sh::Holder::none || &end != &sh::lineEnds().front())) continue;
                    Row row{std::string(costly.name) + ", " + end.name + ", behind " + trigger.name,
                            sh::nameOf(holder),
                            [&trigger, &costly, &end, holder](std::size_t n) {
                                return std::optional<std::string>(sh::composed(trigger, costly, end, holder, n));
                            },
                            0,
                            {}};
                    if (row.fullName().find(only) != std::string::npos) t.rows.push_back(std::move(row));
                }
    return t;
}

Table shapeTable(std::string_view only) {
    Table t{"First view of RenderMarkdown by shape, layout and size",
            {8 * KiB, 32 * KiB, 128 * KiB, 512 * KiB, 1 * MiB, 4 * MiB},
            {5, 5, 5, 5, 3, 3},
            2,
            "/ prose (<= 25)",
            kProseTarget,
            {}};
    for (const auto& shape : sh::all())
        for (auto layout : sh::kLayouts) {
            Row row{shape.name,
                    sh::nameOf(layout),
                    [&shape, layout](std::size_t n) { return sh::drawn(shape, layout, n); },
                    0,
                    {}};
            if (t.rows.empty() || row.fullName().find(only) != std::string::npos) t.rows.push_back(std::move(row));
        }
    return t;
}

Table codeTable(std::string_view only) {
    Table t{"Fenced code, ordinary lines against one line of the same tokens",
            {8 * KiB, 32 * KiB, 128 * KiB, 256 * KiB, 1 * MiB},
            {5, 5, 5, 3, 3},
            1,
            "/ ordinary (<= 5)",
            kOrdinaryTarget,
            {}};
    for (const auto& code : sh::codes()) {
        const std::size_t ordinary = t.rows.size();
        for (auto layout : sh::kCodeLayouts) {
            Row row{code.name,
                    sh::nameOf(layout),
                    [&code, layout](std::size_t n) { return std::optional(sh::drawn(code, layout, n)); },
                    ordinary,
                    {}};
            if (layout == sh::CodeLayout::ordinary || row.fullName().find(only) != std::string::npos)
                t.rows.push_back(std::move(row));
        }
        if (t.rows.size() == ordinary + 1 && !only.empty() && t.rows.back().fullName().find(only) == std::string::npos)
            t.rows.pop_back();  // no row of this code was asked for
    }
    return t;
}

// ---- pathological texts ----

struct Pathological {
    const char* name;
    std::function<std::string()> make;
};

std::string nestedBrackets(bool withDefinition) {
    std::string s = withDefinition ? "[a]: /url\n\n" : "";
    return s + sh::repeated("[", 50'000) + "a" + sh::repeated("]", 50'000) + "\n";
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
    using sh::repeated;
    return repeated("| a ", 10'000) + "|\n" + repeated("| - ", 10'000) + "|\n" + repeated("| b ", 10'000) + "|\n" +
           repeated("| c ", 10'000) + "|\n";
}

// A definition of `bytes` bytes, written after `marker` (a container's, or
// none), and used `uses` times.
std::string bigDefinitionUsedOften(std::string_view marker, std::size_t bytes, std::size_t uses) {
    std::string s = std::string(marker) + "[a]: /";
    s += std::string(bytes - s.size() - 1, 'u') + "\n\n";
    return s + sh::repeated("[a] ", uses) + "\n";
}

const std::vector<Pathological>& pathological() {
    using sh::repeated;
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
        {"'th|' x10000 '-|' x10000 'td\\n' x10000", [] { return sh::paddedTable(10'000); }},
        {"'aaa\\rbbb\\n-\\v\\n' x30000", [] { return repeated("aaa\rbbb\n-\v\n", 30'000); }},
        {"'x' '<?' x50000", [] { return repeated("<?", 50'000).insert(0, 1, 'x') + "\n"; }},
        {"'![[]()' x33000", [] { return repeated("![[]()", 33'000) + "\n"; }},
        {"'a***' x65000", [] { return repeated("a***", n) + "\n"; }},
        {"'www._' x50000 'x'", [] { return repeated("www._", 50'000) + "x\n"; }},
        {"'](['\\n' x50000", [] { return repeated("]([\n", 50'000); }},
        {"50,000-byte definition used 50,000x", [] { return bigDefinitionUsedOften("", 50'000, 50'000); }},
        {"40,000-byte def. as '- [a]:', 40,000x", [] { return bigDefinitionUsedOften("- ", 40'000, 40'000); }},
        {"40,000-byte def. as '> [a]:', 40,000x", [] { return bigDefinitionUsedOften("> ", 40'000, 40'000); }},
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

void pathologicalTexts(std::string_view only, Verdict& verdict) {
    std::printf(
        "\nPathological texts against prose of the same size: median ms of 5 runs (3 over 1 MiB), interleaved\n");
    std::printf("%-40s %9s %10s %10s %9s  %s\n", "text", "bytes", "ms", "prose ms", "page B/B", "ratio (<= 25)");
    for (const auto& h : pathological()) {
        if (std::string_view(h.name).find(only) == std::string_view::npos) continue;
        std::fprintf(stderr, "markdown_growth: %s\n", h.name);
        const std::string text = h.make();
        const std::string plain = tamsel::bench::prose(text.size());
        Figure shape, prose;
        shape.textBytes = text.size();
        const int runs = text.size() > MiB ? 3 : 5;
        bool more = true;
        for (int r = 0; r < runs && more; ++r) {
            prose.add(inChild(plain, Mode::firstView));
            more = shape.add(inChild(text, Mode::firstView));
        }
        char ratio[96] = "-";
        if (shape.usable() && prose.usable()) {
            const double q = shape.value() / prose.value();
            std::snprintf(ratio, sizeof ratio, "%.2f%s%s", q, q > kProseTarget ? " !" : "",
                          shape.ms.size() < static_cast<std::size_t>(runs) ? " (fewer runs: the budget)" : "");
            if (q > kProseTarget) verdict.ratio.push_back(std::string(h.name) + " " + ratio);
        } else if (shape.cutOff) {
            std::snprintf(ratio, sizeof ratio, "cut off after %d s", kHardLimitSeconds);
            verdict.ratio.push_back(std::string(h.name) + " " + ratio);
        } else if (!shape.failure.empty()) {
            std::snprintf(ratio, sizeof ratio, "failed, %s", shape.failure.c_str());
            verdict.ratio.push_back(std::string(h.name) + " " + ratio);
        }
        char perByte[16] = "-";
        if (shape.usable()) {
            const double b = shape.bytesPerByte();
            std::snprintf(perByte, sizeof perByte, b >= 100 ? "%.0f%s" : "%.1f%s", b, b > kBytesTarget ? " !" : "");
            if (b > kBytesTarget) verdict.bytes.push_back(std::string(h.name) + " " + perByte);
        }
        std::printf("%-40s %9zu %10s %10s %9s  %s\n", h.name, text.size(), shape.cell().c_str(), prose.cell().c_str(),
                    perByte, ratio);
    }
}

// ---- each stage on its own ----

// The stages of a first view, timed apart at the size a table's exponent is
// taken from and at the largest size its row was measured at, with each
// stage's growth exponent: the input stage (normalising, delimiter rows,
// guards), the conversion (md4c with callouts and highlighting), the
// sanitiser's one pass and the scroll regions.
void stages(const Table& t) {
    constexpr const char* names[] = {"input", "convert", "sanitise", "regions"};
    std::printf(
        "\nEach stage on its own (%s): median ms of 3 runs at the sizes of the exponent above, and the "
        "stage's exponent\n",
        t.title.c_str());
    std::printf("%-44s %8s", "shape / layout", "sizes");
    for (auto* n : names) std::printf(" %22s", n);
    std::printf("\n");
    for (const Row& row : t.rows) {
        const auto largest = largestOf(row);
        const auto first = firstOf(row, t.from);
        if (!largest || !first || *largest <= *first) continue;
        std::fprintf(stderr, "markdown_growth: stages of %s\n", row.fullName().c_str());
        Figure at[2];
        const std::size_t ks[2] = {*first, *largest};
        for (int i = 0; i < 2; ++i) {
            const std::string text = *row.text(t.sizes[ks[i]]);
            for (int r = 0; r < 3 && at[i].add(inChild(text, Mode::stages)); ++r) {}
        }
        if (!at[0].usable() || !at[1].usable()) continue;
        const double grown = static_cast<double>(row.figures[ks[1]].textBytes) / row.figures[ks[0]].textBytes;
        const std::string span = shortSize(t.sizes[*first]) + "-" + shortSize(t.sizes[*largest]);
        std::printf("%-44s %8s", row.fullName().c_str(), span.c_str());
        for (int s = 0; s < 4; ++s) {
            const double a = median(at[0].stageMs[s]), b = median(at[1].stageMs[s]);
            const double e = std::log(std::max(b, 1e-3) / std::max(a, 1e-3)) / std::log(grown);
            std::printf(" %7.1f %7.1f %5.2f%s", a, b, e, e > kExponentTarget && b > 10 ? "!" : " ");
        }
        std::printf("\n");
    }
}

void printVerdict(const Verdict& v) {
    auto list = [](const char* what, const std::vector<std::string>& rows) {
        std::printf("%s: %zu\n", what, rows.size());
        for (const auto& r : rows) std::printf("  %s\n", r.c_str());
    };
    std::printf("\nOver a target\n");
    list("Exponent over 1.2", v.exponent);
    list("Page over 64 bytes per text byte", v.bytes);
    list("Over 25x prose (5x ordinary code for one-line code), or no figure", v.ratio);
    list("Over the time budget before the largest size", v.budget);
}

}  // namespace

int main(int argc, char** argv) {
    bool stagesOnly = false, composedOnly = false;
    std::string_view only;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "stages")
            stagesOnly = true;
        else if (std::string_view(argv[i]) == "composed")
            composedOnly = true;
        else
            only = argv[i];
    }
    tamsel::platform::log::setSink([](std::string_view) {});
    tamsel::platform::tuneAllocator();  // as the server sets it up
    // Renders here load what every child would otherwise load on its first
    // render (the highlighter's syntax definitions for the chapter's languages).
    for (const auto& s : sh::all()) (void)tamsel::web::RenderMarkdown(s.make(16 * KiB));
    for (const auto& c : sh::codes()) (void)tamsel::web::RenderMarkdown(sh::drawn(c, sh::CodeLayout::ordinary, KiB));

    std::printf(
        "Runs in a child process each, one at a time, cut off after %d s, at most %s of memory; a row over %d s "
        "is not tried larger.\n",
        kHardLimitSeconds, sizeName(kMemoryLimit).c_str(), static_cast<int>(kBudgetMs / 1000));
    std::printf(
        "\"p\": the pipeline showed the text as plain text instead of converting it; \"-\": not tried; "
        "\"!\": over the target.\n");
    std::vector<Table> tables;
    if (!composedOnly) tables.push_back(shapeTable(only)), tables.push_back(codeTable(only));
    tables.push_back(composedTable(only));
    Verdict verdict;
    for (auto& t : tables) {
        if (stagesOnly) t.runs.assign(t.sizes.size(), 1);  // enough to find each row's largest size
        measure(t, Mode::firstView, false);
        if (!stagesOnly) print(t, verdict);
    }
    if (!stagesOnly && !composedOnly) pathologicalTexts(only, verdict);
    for (const auto& t : tables)
        if (t.byStage) stages(t);
    if (!stagesOnly) printVerdict(verdict);
    return 0;
}
