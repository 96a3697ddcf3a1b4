#pragma once
// What the regular expressions of a syntax definition cost, charged to the
// text being highlighted. KSyntaxHighlighting matches its rules through
// QRegularExpression, which runs PCRE2; some definitions' expressions
// backtrack without bound on short lines (nested repeats over a run of
// digits), and some build a new expression from the text it matched (a
// heredoc's delimiter) each time they try it. The library has no hook for
// either, so this file stands between Qt and PCRE2: the executable exports its
// own pcre2_compile_16, pcre2_match_16 and pcre2_code_free_16 (see
// CMakeLists.txt), which Qt's calls reach first, and which call PCRE2's while
// counting what the calls cost.

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace tamsel::web {

// Charges, while it lives, the regular-expression work of this thread to
// `left`, in PCRE2's own units of match work (its match limit's count):
// - a match is run with a limit of 16 and, each time it reaches its limit,
//   again with four times as much, and costs the sum of the limits it was
//   run with: at most five times what it took, and a function of nothing but
//   the expression and the text. One that reaches PCRE2's own limit fails as
//   it fails unmetered;
// - an expression compiled while the meter lives, matched, and freed before
//   it ends (one the library builds from matched text) costs compileCostPerUnit
//   for each unit of its pattern, and compileAgainInALineCost more when the
//   same pattern was compiled before in the same line.
// Expressions that outlive the meter (a definition's own, compiled on first
// use and kept) cost nothing, so the first text to use a definition is
// charged as every later one is.
// A match that would spend more than is left fails as having found nothing,
// and so does every match after it until clearRanOut.
class RegexMeter {
public:
    explicit RegexMeter(long long& left);
    RegexMeter(const RegexMeter&) = delete;
    RegexMeter& operator=(const RegexMeter&) = delete;
    ~RegexMeter();

    static constexpr long long compileCostPerUnit = 64;
    static constexpr long long compileAgainInALineCost = 2048;

    // A new line begins: patterns compiled before it no longer count as
    // compiled again.
    void newLine();
    [[nodiscard]] bool ranOut() const { return ranOut_; }
    void clearRanOut() { ranOut_ = false; }

    // For the interposed PCRE2 functions: the meter of this thread, or null.
    static RegexMeter* current();
    // Whether a match may run, and with what limit; then what it cost.
    [[nodiscard]] long long left() const { return left_; }
    void spend(long long units);
    void runOut() { ranOut_ = true; }
    void compiled(const void* code, std::uint64_t patternHash, long long units);
    void matched(const void* code);
    void freed(const void* code);

private:
    struct compiledHere {
        long long charge = 0;
        bool matched = false;
    };
    long long& left_;
    bool ranOut_ = false;
    RegexMeter* outer_ = nullptr;
    std::unordered_set<std::uint64_t> compiledInLine_;
    std::unordered_map<const void*, compiledHere> compiledHere_;
};

}  // namespace tamsel::web
