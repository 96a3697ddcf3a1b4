// The cost of highlighting generated code shapes in every syntax definition a
// fence can name, against ordinary code of the same size in that definition.
// Shapes: each ASCII punctuation character and common openers, one a line and
// forty a line, and lines of 1, 2 and 4 KiB of the opener and a word. Each
// shape and the ordinary code are highlighted at two sizes; a definition's
// worst ratio (shape time over ordinary time at the same size) and worst
// exponent (growth of time with size) are printed, then those over target,
// measured again to be sure: a ratio above 5, or an exponent above 1.2 that is
// also 0.2 above the ordinary code's (at these sizes caches alone lift
// ordinary code to 1.2 or more). Times are the thread's CPU time, so that
// other work on the machine does not count.
//
//   highlight_sweep [small KiB = 8] [large KiB = 32] [threads = 6] [word...]
//
// Words, when given, restrict the sweep to those fence words.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <time.h>
#include <vector>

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

std::vector<shape> shapes() {
    std::vector<shape> out;
    for (const auto& u : units()) {
        out.push_back({"'" + u + "' one a line", u + "\n"});
        std::string forty;
        for (int i = 0; i < 40; ++i) forty += u;
        out.push_back({"'" + u + "' forty a line", forty + "\n"});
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
// literals, comments, balanced brackets.
constexpr std::string_view ordinaryLines =
    "# a comment about the lines below\n"
    "x = foo(1, \"two\", 3.5) + bar[4]; // note\n"
    "if (a < b) { return c * 2; }\n"
    "name: value, other: 'text'\n"
    "for item in items: print(item)\n"
    "  let total = count + 1 - offset / 2\n"
    "end\n";

std::string block(std::string_view line, std::size_t size) {
    std::string out;
    out.reserve(size + line.size());
    while (out.size() < size) out += line;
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

    outcome run(const std::string& word) const {
        outcome o;
        o.word = word;
        // The repository loads a definition (and those it includes) on first use.
        for (const auto& s : all) msToHighlight(block(s.line, 256), word);
        o.ordinary = timed(std::string(ordinaryLines), word, 3);
        for (const auto& s : all) {
            double ratio = 0, exp = 0;
            auto m = timed(s.line, word, 1);
            // Clearly over needs no second look.
            if (overTarget(m, o.ordinary, ratio, exp) && ratio < 2 * maxRatio && exp < maxExponent + 0.4) {
                o.ordinary = timed(std::string(ordinaryLines), word, 3);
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
    const std::size_t small = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8) * 1024;
    const std::size_t large = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32) * 1024;
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 6;
    std::vector<std::string> words(argv + std::min(argc, 4), argv + argc);
    if (words.empty()) words = tamsel::web::HighlightLanguages();
    if (small == 0 || large <= small || threads == 0) {
        std::fprintf(stderr, "usage: highlight_sweep [small KiB] [large KiB > small] [threads] [word...]\n");
        return 2;
    }

    const sweep sw{small, large};
    std::printf("%zu definitions, %zu shapes each, %zu KiB and %zu KiB, %u threads\n", words.size(), sw.all.size(),
                small / 1024, large / 1024, threads);
    std::vector<outcome> outcomes(words.size());
    std::atomic<std::size_t> next{0};
    std::mutex printing;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < words.size();) {
                outcomes[i] = sw.run(words[i]);
                const auto& o = outcomes[i];
                std::lock_guard lock(printing);
                std::printf(
                    "%-24s ordinary %7.2f ms, exponent %4.2f  worst ratio %6.2f (%s)  worst exponent %5.2f (%s)\n",
                    o.word.c_str(), o.ordinary.large, sw.exponent(o.ordinary), o.worstRatio, o.ratioShape.c_str(),
                    o.worstExponent, o.exponentShape.c_str());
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
        for (const auto& s : o.over) std::printf("  %-24s %s\n", o.word.c_str(), s.c_str());
    std::printf("worst ratio %.2f, worst exponent %.2f over all definitions\n", worstRatio, worstExponent);
    return 0;
}
