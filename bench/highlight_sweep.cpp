// The cost of highlighting generated code shapes in every syntax definition a
// fence can name, against ordinary code of the same size in that definition.
// Shapes: each ASCII punctuation character and common openers, one a line,
// forty a line, thirty-one lines of one and then a closer, lines of 1, 2 and
// 4 KiB of the opener and a word, lines of 64 of the opener and drawn
// letters, and the opener with a word of 4,000 letters followed by lines of
// one; lines of 255 of each character, of 64 and 255 tabs, lines of 24
// drawn digits, and empty lines. Each shape and the ordinary code are
// highlighted at two sizes; a definition's worst ratio (shape time over
// ordinary time at the same size) and worst exponent (growth of time with
// size) are printed, then those over target, measured again to be sure: a
// ratio above 5, or an exponent above 1.2 that is also 0.2 above the ordinary
// code's (at these sizes caches alone lift ordinary code to 1.2 or more).
// Times are the thread's CPU time, so that other work on the machine does not
// count.
//
//   highlight_sweep [--samples DIR]... [small KiB = 8] [large KiB = 32] [threads = 6] [word...]
//
// Ordinary code of a definition is real code in it, repeated to the size:
// the files of each DIR (KSyntaxHighlighting's source has one or more for
// most definitions in autotests/input), each read as the definition its
// sibling "NAME.syntax" names or else the one its file name maps to, all of a
// definition's files together. A definition no file is in is measured against
// a generic text of the lines most languages share, marked "generic": its
// ratios are then only a guide, high where that text matches few rules.
// Words, when given, restrict the sweep to those fence words.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <time.h>
#include <vector>

#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Repository>
#include <QString>

#include "../tests/support/drawn_text.hpp"
#include "web/highlight.hpp"

namespace {

constexpr double maxRatio = 5;
constexpr double maxExponent = 1.2;

std::vector<std::string> units() {
    std::vector<std::string> out;
    for (char c = '!'; c <= '~'; ++c)
        if (std::ispunct(static_cast<unsigned char>(c))) out.emplace_back(1, c);
    for (std::string_view opener : {"/*", "<!--", "{{", "(*", "\"\"\"", "[[", "<<", "begin", "{-", "${", "<%"})
        out.emplace_back(opener);
    return out;
}

struct shape {
    std::string name;
    std::string line;  // repeated, each with its newline, to the block's size
};

// What closes `unit`: its mirror for brackets, else the unit itself.
std::string closerOf(const std::string& unit) {
    std::string out(unit.rbegin(), unit.rend());
    for (auto& c : out) {
        constexpr std::string_view open = "([{<", close = ")]}>";
        if (const auto at = open.find(c); at != std::string_view::npos) c = close[at];
    }
    if (unit == "${") out = "}";
    if (unit == "<!--") out = "-->";
    return out;
}

using tamsel::test::drawn;

constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz";

std::vector<shape> shapes() {
    std::vector<shape> out{{"empty lines", "\n"}};
    unsigned seed = 1;
    // Runs of digits, which nested repeats over numbers backtrack on.
    std::string digits;
    for (int i = 0; i < 64; ++i) digits += drawn(24, "0123456789", seed) + "\n";
    out.push_back({"drawn digits, lines of 24", digits});
    for (std::size_t length : {64, 255})
        out.push_back({"tabs, lines of " + std::to_string(length), std::string(length, '\t') + "\n"});
    for (const auto& u : units()) {
        out.push_back({"'" + u + "' one a line", u + "\n"});
        // Thirty-one opened and one closed a round: each close brings back a
        // recent state while the stack grows.
        std::string rounds;
        for (int i = 0; i < 31; ++i) rounds += u + "a\n";
        out.push_back({"'" + u + "a' thirty-one lines, then '" + closerOf(u) + "'", rounds + closerOf(u) + "\n"});
        if (u.size() == 1) out.push_back({"'" + u + "' lines of 255", std::string(255, u[0]) + "\n"});
        std::string forty;
        for (int i = 0; i < 40; ++i) forty += u;
        out.push_back({"'" + u + "' forty a line", forty + "\n"});
        // The opener and a word, each line its own: an expression made from
        // what the opener captured is made anew for every line.
        std::string words;
        for (int i = 0; i < 64; ++i) words += u + drawn(64 - u.size(), letters, seed) + "\n";
        out.push_back({"'" + u + "' and drawn letters, lines of 64", words});
        // The opener and a word of 4,000 letters, then lines of one: a
        // heredoc whose delimiter every later line is tried against.
        std::string heredoc = u + drawn(4000, letters, seed) + "\n";
        for (int i = 0; i < 255; ++i) heredoc += "a\n";
        out.push_back({"'" + u + "' and a word of 4,000, then lines of one", heredoc});
        for (std::size_t length : {1024, 2048, 4090}) {
            std::string line;
            while (line.size() + u.size() + 2 <= length) line += u + "a ";
            line.resize(length, 'a');
            out.push_back({"'" + u + "a ' lines of " + std::to_string(length), line + "\n"});
        }
    }
    return out;
}

// Code of no one language, in the lines most languages share: calls,
// literals, comments, balanced brackets; for definitions with no sample.
constexpr std::string_view genericLines =
    "# a comment about the lines below\n"
    "x = foo(1, \"two\", 3.5) + bar[4]; // note\n"
    "if (a < b) { return c * 2; }\n"
    "name: value, other: 'text'\n"
    "for item in items: print(item)\n"
    "  let total = count + 1 - offset / 2\n"
    "end\n";

// `text` repeated to `size`, cut after the last whole line that fits.
std::string block(std::string_view text, std::size_t size) {
    std::string out;
    out.reserve(size + text.size());
    while (out.size() < size) out += text;
    if (const auto end = out.rfind('\n', size - 1); end != std::string::npos) out.resize(end + 1);
    return out;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sample code by definition name, from the files of `dirs`.
std::map<std::string, std::string> samples(const std::vector<std::string>& dirs) {
    KSyntaxHighlighting::Repository repository;
    std::map<std::string, std::string> out;
    for (const auto& dir : dirs) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().extension() != ".syntax") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            auto named = file;
            named += ".syntax";
            KSyntaxHighlighting::Definition def;
            if (std::filesystem::exists(named)) {
                auto name = readFile(named);
                while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
                def = repository.definitionForName(QString::fromStdString(name));
            } else {
                def = repository.definitionForFileName(QString::fromStdString(file.string()));
            }
            if (!def.isValid()) continue;
            auto text = readFile(file);
            if (text.empty()) continue;
            if (text.back() != '\n') text.push_back('\n');
            out[def.name().toStdString()] += text;
        }
    }
    return out;
}

double threadMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double msToHighlight(const std::string& code, const std::string& word) {
    const double start = threadMs();
    if (!tamsel::web::HighlightCode(code, word)) {
        std::fprintf(stderr, "highlight_sweep: no definition for %s\n", word.c_str());
        std::exit(1);
    }
    return threadMs() - start;
}

double bestOf(int runs, const std::string& code, const std::string& word) {
    double best = msToHighlight(code, word);
    for (int i = 1; i < runs; ++i) best = std::min(best, msToHighlight(code, word));
    return best;
}

struct measure {
    double small = 0, large = 0;  // ms
};

struct outcome {
    std::string word;
    bool generic = false;  // no sample: measured against genericLines
    measure ordinary;
    double worstRatio = 0, worstExponent = 0;
    std::string ratioShape, exponentShape;
    std::vector<std::string> over;  // shapes over target, confirmed
};

struct sweep {
    std::size_t small, large;
    std::vector<shape> all = shapes();

    double exponent(const measure& m) const {
        return std::log(std::max(m.large, 1e-3) / std::max(m.small, 1e-3)) /
               std::log(static_cast<double>(large) / static_cast<double>(small));
    }

    measure timed(const std::string& line, const std::string& word, int runs) const {
        return {bestOf(runs, block(line, small), word), bestOf(runs, block(line, large), word)};
    }

    // Ratio and exponent of one shape; a shape that looks over target is
    // measured again, best of three, so that a busy moment is not reported.
    bool overTarget(const measure& m, const measure& ord, double& ratio, double& exp) const {
        ratio = std::max(m.small / ord.small, m.large / ord.large);
        exp = exponent(m);
        return ratio > maxRatio || (exp > maxExponent && exp > exponent(ord) + 0.2);
    }

    outcome run(const std::string& word, const std::string* sample) const {
        outcome o;
        o.word = word;
        o.generic = sample == nullptr;
        const std::string ordinaryLines(sample ? *sample : genericLines);
        // The repository loads a definition (and those it includes) on first use.
        for (const auto& s : all) msToHighlight(block(s.line, 256), word);
        o.ordinary = timed(ordinaryLines, word, 3);
        for (const auto& s : all) {
            double ratio = 0, exp = 0;
            auto m = timed(s.line, word, 1);
            // Even a shape clearly over is measured again: each of the
            // highlighters the threads share loads a definition (some take
            // tenths of a second) on its own first use of it, and that may
            // fall in any one measure.
            if (overTarget(m, o.ordinary, ratio, exp)) {
                o.ordinary = timed(ordinaryLines, word, 3);
                m = timed(s.line, word, 3);
            }
            if (overTarget(m, o.ordinary, ratio, exp)) {
                char buf[160];
                std::snprintf(buf, sizeof buf, "%s (ratio %.1f, exponent %.2f, %.0f ms at the large size)",
                              s.name.c_str(), ratio, exp, m.large);
                o.over.push_back(buf);
            }
            if (ratio > o.worstRatio) o.worstRatio = ratio, o.ratioShape = s.name;
            if (exp > o.worstExponent) o.worstExponent = exp, o.exponentShape = s.name;
        }
        return o;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc), dirs;
    for (auto it = args.begin(); it != args.end();)
        if (*it == "--samples" && it + 1 != args.end()) {
            dirs.push_back(*(it + 1));
            it = args.erase(it, it + 2);
        } else {
            ++it;
        }
    const auto number = [&](std::size_t at, unsigned long otherwise) {
        return args.size() > at ? std::strtoul(args[at].c_str(), nullptr, 10) : otherwise;
    };
    const std::size_t small = number(0, 8) * 1024;
    const std::size_t large = number(1, 32) * 1024;
    const auto threads = static_cast<unsigned>(number(2, 6));
    if (small == 0 || large <= small || threads == 0) {
        std::fprintf(stderr,
                     "usage: highlight_sweep [--samples DIR]... [small KiB] [large KiB > small] [threads] [word...]\n");
        return 2;
    }
    // Each word with the definition it names; a word given that no sweep
    // word is goes by the repository's own look-up by name or extension.
    std::vector<tamsel::web::HighlightLanguage> words = tamsel::web::HighlightLanguages();
    if (args.size() > 3) {
        KSyntaxHighlighting::Repository repository;
        std::vector<tamsel::web::HighlightLanguage> chosen;
        for (auto at = args.begin() + 3; at != args.end(); ++at) {
            const auto known = std::find_if(words.begin(), words.end(), [&](const auto& w) { return w.word == *at; });
            if (known != words.end()) {
                chosen.push_back(*known);
                continue;
            }
            auto def = repository.definitionForFileName(QString::fromStdString("x." + *at));
            if (!def.isValid()) def = repository.definitionForName(QString::fromStdString(*at));
            chosen.push_back({*at, def.isValid() ? def.name().toStdString() : std::string()});
        }
        words = std::move(chosen);
    }
    const auto sampleCode = samples(dirs);

    const sweep sw{small, large};
    std::size_t withSample = 0;
    for (const auto& w : words) withSample += sampleCode.contains(w.definition);
    std::printf(
        "%zu definitions (%zu against a sample of their own), %zu shapes each, %zu KiB and %zu KiB, %u threads\n",
        words.size(), withSample, sw.all.size(), small / 1024, large / 1024, threads);
    std::vector<outcome> outcomes(words.size());
    std::atomic<std::size_t> next{0};
    std::mutex printing;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < words.size();) {
                const auto sample = sampleCode.find(words[i].definition);
                outcomes[i] = sw.run(words[i].word, sample == sampleCode.end() ? nullptr : &sample->second);
                const auto& o = outcomes[i];
                std::lock_guard lock(printing);
                std::printf("%-24s %s %7.2f ms, exponent %4.2f  worst ratio %6.2f (%s)  worst exponent %5.2f (%s)\n",
                            o.word.c_str(), o.generic ? "generic " : "ordinary", o.ordinary.large,
                            sw.exponent(o.ordinary), o.worstRatio, o.ratioShape.c_str(), o.worstExponent,
                            o.exponentShape.c_str());
                std::fflush(stdout);
            }
        });
    for (auto& t : pool) t.join();

    double worstRatio = 0, worstExponent = 0;
    std::size_t overCount = 0;
    for (const auto& o : outcomes) {
        worstRatio = std::max(worstRatio, o.worstRatio);
        worstExponent = std::max(worstExponent, o.worstExponent);
        if (!o.over.empty()) ++overCount;
    }
    std::printf("\nover target (ratio > %.0f or exponent > %.1f, confirmed best of three): %zu definitions\n", maxRatio,
                maxExponent, overCount);
    for (const auto& o : outcomes)
        for (const auto& s : o.over)
            std::printf("  %-24s %s%s\n", o.word.c_str(), o.generic ? "(generic) " : "", s.c_str());
    std::printf("worst ratio %.2f, worst exponent %.2f over all definitions\n", worstRatio, worstExponent);
    return 0;
}
