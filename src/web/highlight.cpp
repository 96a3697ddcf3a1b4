#include "web/highlight.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/FoldingRegion>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QString>

#include "platform/strings.hpp"
#include "web/html.hpp"
#include "web/regex_meter.hpp"

namespace tamsel::web {
namespace {

namespace ksh = KSyntaxHighlighting;

// One class per text style, in the order of ksh::Theme::TextStyle; Normal text
// gets no span. highlight.css must name every one of these.
constexpr std::array<std::string_view, 31> styleClasses{
    "",
    "hl-keyword",
    "hl-function",
    "hl-variable",
    "hl-control-flow",
    "hl-operator",
    "hl-builtin",
    "hl-extension",
    "hl-preprocessor",
    "hl-attribute",
    "hl-char",
    "hl-special-char",
    "hl-string",
    "hl-verbatim-string",
    "hl-special-string",
    "hl-import",
    "hl-data-type",
    "hl-dec-val",
    "hl-base-n",
    "hl-float",
    "hl-constant",
    "hl-comment",
    "hl-documentation",
    "hl-annotation",
    "hl-comment-var",
    "hl-region-marker",
    "hl-information",
    "hl-warning",
    "hl-alert",
    "hl-error",
    "hl-others",
};
static_assert(styleClasses.size() == ksh::Theme::Others + 1);

// Fence words that are neither a syntax name nor a file extension.
struct alias {
    std::string_view word;
    const char* definition;
};
constexpr std::array<alias, 6> aliases{{
    {"shell", "Bash"},
    {"golang", "Go"},
    {"csharp", "C#"},
    {"objc", "Objective-C"},
    {"make", "Makefile"},
    {"patch", "Diff"},
}};

// Longer fence words name no language; the cap also keeps the file-name
// lookup (a wildcard match against every known extension) cheap.
constexpr std::size_t maxLanguageLength = 32;

// KSyntaxHighlighting's cost for one line grows with the square of its
// length. Timed per character of a line (highlightLine, KF5 5.103; JavaScript,
// Python, CSS, JSON and C++ in minified and repeated shapes), it stays within
// 1.35 times that of a 256-character line up to 4 Ki characters, is 1.3 to 2.1
// times at 8 Ki and 1.6 to 3.8 times at 16 Ki, and from there about doubles
// with each doubling (one line of "(a)" repeated to 256 KiB in JavaScript:
// 10 s). Longer lines are written as plain text: such code is minified or
// data, not read.
constexpr qsizetype maxHighlightedLine = 4096;  // UTF-16 units, as the library counts

// In JCL a line's cost grows with the cube of its length wherever it holds
// runs of "/" (one line of 4,095 of them, broken by letters, takes 45 s; of
// 1,024, 0.7 s), far past what the budget below allows for. JCL is written
// in 80-column card images, so its longer lines are written plain.
struct shorterLines {
    std::string_view definition;
    qsizetype longest;
};
constexpr std::array<shorterLines, 1> shorterLinesIn{{{"JCL", 80}}};

bool named(const ksh::Definition& def, std::string_view name) {
    return def.name() == QLatin1String(name.data(), static_cast<qsizetype>(name.size()));
}

// The longest line highlighted in `def`.
qsizetype longestHighlightedLine(const ksh::Definition& def) {
    for (const auto& d : shorterLinesIn)
        if (named(def, d.definition)) return d.longest;
    return maxHighlightedLine;
}

// Below that bound some definitions still cost with the square of a line's
// length, and steeply: lines of 4,090 characters of "(a " in JavaScript, "_a "
// in C++ or "*a " in Markdown cost 20 to 40 times ordinary code of their size,
// lines of 1,024 already 6 to 8 times (bench/highlight_sweep). So a block
// earns a budget of squared line length with each character, and a line whose
// square does not fit in what is left is written plain like a longer one.
// A line of up to 256 characters earns what it spends, so ordinary code never
// runs short; a block of nothing but 4 Ki lines has one in sixteen highlighted.
// Of 3,159 files of code Debian ships (under /usr/share, /usr/include and
// Python's modules; 36 definitions), each highlighted whole, 40 come out
// otherwise: 39 of Node's API documents in JSON, whose strings hold lines of
// 1 to 4 Ki of HTML, and one HTML page.
constexpr long long lineBudgetPerCharacter = 256;
// In some definitions one expression is tried from every position of a long
// word and runs to its end, work PCRE2 does not count (below), so a line of
// 4,000 letters after an opener costs 20 to 75 times an ordinary line of its
// length: one in SASS takes 100 ms. There the share of a line's length past
// the 256 characters every line may spend as it earns is charged this many
// times over: the worst ratio bench/highlight_sweep measured for the
// definition's long lines at 64 and 256 KiB, halved, so that such lines are
// highlighted about as often as they cost. Ordinary code's lines stay below.
struct costlierLines {
    std::string_view definition;
    long long weight;
};
constexpr std::array<costlierLines, 10> costlierLinesIn{{
    {"Java Properties", 23},
    {"SCSS", 8},
    {"SASS", 7},
    {"AsciiDoc", 6},
    {"Fish", 5},
    {"LSL", 5},
    {"Cabal", 4},
    {"TypeScript React (TSX)", 4},
    {"Literate Curry", 4},
    {"Zsh", 3},
}};
constexpr long long lineLengthAlwaysEarned = lineBudgetPerCharacter;
// Some definitions cost far more on a line that repeats one short unit, as
// from a regular expression that backtracks along it: lines of 255 "/" in
// JCL, of 300 tabs in YAML or MathML, of "\ta " in Notepad++'s Normal text
// cost 200 to 1,000 times ordinary code, growing with the cube of the stretch.
// Such a line spends the cube of its longest stretch of a unit of up to three
// characters where that is more than its square, so that a run of them is
// highlighted about once in as many lines as its stretch is long; indentation
// and the rules of comments in real code are much shorter. Of the 3,106 files
// below, 4 come out otherwise (two C++ headers and two of Node's documents, in
// Markdown, with long runs of one character).
constexpr qsizetype longestRepeatedUnit = 3;
// A line that is not empty costs the library something however short it is
// (its state is copied, its context's rules are tried at its start and end),
// in some definitions much more than its few characters earn: lines of one
// or two punctuation characters cost 10 to 25 times real code of their size
// in Sass, AsciiDoc, Jira, logcat, Diff, Erlang and others, and a text of one
// such character a line is nothing but such lines (bench/highlight_sweep,
// with each definition's own code as the reference). So each such line also
// spends what a line of this many characters would, from an allowance of its
// own that earns as the budget does and starts with a thousand such lines
// (the budget's start, one line of 4,096, would pay for thousands of short
// lines and leave a text of 64 KiB of them at 8 times real code). Real
// code's lines average 20 to 40 characters and earn more than that; of the
// 3,106 files below, 4 come out otherwise, all data of thousands of lines of
// 5 to 15 characters (two of Perl's Unicode tables, a PostgreSQL unaccent
// table, a groff hyphenation table). Empty lines are not charged: they cost
// less than ordinary code of their size, and charging them would change more.
constexpr long long shortestLineCharged = 64;
constexpr long long shortLineCharge = shortestLineCharged * shortestLineCharged;
constexpr long long shortLinesAtStart = 1024 * shortLineCharge;
// What a text starts with, once for all its code blocks (HighlightBudget):
// one line of the most. Were it each block's, a text of many small blocks,
// each with one such line, would have every one of them highlighted.
constexpr long long lineBudgetAtStart = static_cast<long long>(maxHighlightedLine) * maxHighlightedLine;

// The state carried from line to line holds a stack of the contexts left open,
// and the library copies that stack for every line: code that opens more than
// it closes (one "{" a line in JavaScript, one "(" in Python) costs with the
// square of its size, 512 KiB in minutes. The library does not show the stack,
// so the next line starts afresh when either of two signs says it has grown:
// - the folding regions the library reports open and close with most of its
//   pushes; past this many left open. Real code nests a few tens deep at most:
//   with 64 here, the 3,159 files above come out the same.
constexpr int maxOpenRegions = 128;
// - some definitions push contexts that begin no region (one "\" a line in
//   RTF, "${" in Makefiles, "[" in Jam), and a stack that only grows makes
//   every line's state one not seen before: past this many lines in a row
//   whose state differs from each of the recent lines' states. In real code a
//   state recurs within a line or two (inside a comment, at the top level);
//   with 16 here, the 3,159 files above come out the same (with 8, 14 JSON
//   documents that nest a level deeper on each of 9 lines do not). A stack
//   that grows while states recur (two opened and one closed in three lines)
//   is left to the count of regions.
constexpr int maxLinesOfNewStates = 32;
constexpr std::size_t recentStates = 8;
// - a stack that grows while states recur (thirty-one pushes and one pop, so
//   that each pop brings back the state of two lines before) slips past both:
//   "${" in Makefiles, "(" in Java, "#{" in Ruby strings cost with the square
//   of their size, a Makefile of 1 MiB six minutes. So the state is also
//   taken after every so many characters of lines, and when it equals none of
//   the last states so taken this many times in a row, the next line starts
//   afresh. A stack that grows never repeats itself there, and cannot grow
//   past a few hundred before it is cut; real code comes back to a state it
//   was in before (the top level, a comment) within a few points. Of 3,106
//   such files (a like sample, 83 fence words) none comes out otherwise; every
//   512 characters against the last 4, 3 in a row, 104 would, every 128
//   against 16, 4 in a row, 42.
//   A stack can also come back to recent states while it grows over longer
//   stretches: one line pushing 240 "(" in Java, then a hundred lines that
//   push and pop one each, so that the state at every point 128 characters
//   apart is one of the two the lines swing between, and 1 MiB costs six
//   minutes. So the same is done at points 1,024 and 8,192 characters apart,
//   each with a ring of its own: a stack that grows between them never
//   repeats itself there.
constexpr std::array<qsizetype, 3> checkpointEvery{128, 1024, 8192};  // UTF-16 units of highlighted lines
constexpr std::size_t checkpointStates = 16;
constexpr int maxNewCheckpoints = 8;

// None of the bounds above sees what a definition's regular expressions
// cost, and some cost without bound on lines of ordinary length: nested
// repeats over a run of digits (Pony's numbers, 24 digits a line: 2,500 times
// ordinary code), over a word after "@a{" (Texinfo), or a heredoc's
// delimiter made into a new expression each time its end is tried (a
// delimiter of 4,000 characters in Bash: 700 times). So that work is metered
// where it is done (web/regex_meter.hpp) and earns as the line budget does:
// regexWorkPerCharacter for each character, regexWorkAtStart once for a
// text. A line whose expressions would spend more than is left is written
// plain, as a line past the other budgets is, and the next one goes on from
// the state before it. After such a line, none is tried again before the
// text has earned regexWorkToTryALine, so that a text of such lines does not
// pay for each one the work that showed it too costly.
constexpr long long regexWorkPerCharacter = 128;
constexpr long long regexWorkAtStart = 2'500'000;
constexpr long long regexWorkToTryALine = regexWorkPerCharacter * maxHighlightedLine;

// Appends UTF-16 `text` as UTF-8 (an unpaired surrogate as U+FFFD, as Qt
// converts it) to `out`. Highlighted code is written a token at a time, so
// this reuses the caller's buffer where QString::toUtf8 allocates for each.
void appendUTF8(std::string& out, QStringView text) {
    const char16_t* p = text.utf16();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            const bool paired = c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF;
            c = paired ? 0x10000 + ((c - 0xD800) << 10) + (p[++i] - 0xDC00) : 0xFFFD;
        }
        platform::appendUTF8(out, c);
    }
}

// The length of the longest stretch of `line` that repeats a unit of at most
// longestRepeatedUnit characters ("    ", "-=-=-=", "\ta \ta "), 0 if none.
qsizetype longestRepeat(QStringView line) {
    std::array<qsizetype, longestRepeatedUnit> run{};  // characters equal to the one a unit back
    qsizetype longest = 0;
    for (qsizetype i = 0; i < line.size(); ++i)
        for (qsizetype unit = 1; unit <= longestRepeatedUnit; ++unit) {
            auto& r = run[unit - 1];
            r = i >= unit && line[i] == line[i - unit] ? r + 1 : 0;
            if (r > 0) longest = std::max(longest, r + unit);
        }
    return longest;
}

// How many times over `def` charges the length of a line past
// lineLengthAlwaysEarned.
long long longLineWeight(const ksh::Definition& def) {
    for (const auto& d : costlierLinesIn)
        if (named(def, d.definition)) return d.weight;
    return 1;
}

// The share of the text's line budget that highlighting `line` spends.
long long lineCost(QStringView line, long long longLineWeight) {
    const auto length = static_cast<long long>(line.size());
    const auto repeat = static_cast<long long>(longestRepeat(line));
    const auto past = std::max(0LL, length - lineLengthAlwaysEarned);
    return std::max(length * length + (longLineWeight - 1) * past * past, repeat * repeat * repeat);
}

// The states taken every so many characters of highlighted lines, a ring,
// and how many in a row were none of those before them.
struct checkpoints {
    qsizetype every = 0;
    std::array<ksh::State, checkpointStates> states;
    std::size_t taken = 0;
    qsizetype since = 0;
    int newInARow = 0;

    // After a highlighted line of `length` units (its newline too) that
    // ended in `state`: whether the state has kept being new.
    bool keepsBeingNew(qsizetype length, const ksh::State& state) {
        since += length;
        if (since < every) return false;
        since = 0;
        const bool known = std::find(states.begin(), states.end(), state) != states.end();
        newInARow = known ? 0 : newInARow + 1;
        states[taken++ % states.size()] = state;
        return newInARow >= maxNewCheckpoints;
    }

    void clear() {
        states.fill(ksh::State());
        newInARow = 0;
    }
};

// Writes one block line by line; applyFormat is called for the formatted runs of
// each line, the gaps between them and the line's tail are written plain.
// Adjacent runs of the same class share one span. A line longer than the
// longest the definition highlights, or past the text's budgets, is written
// plain, and the next line goes on from the state before it, as though it
// were not there: such a line is most often a whole minified script or a
// literal of data that closes what it opens, and a guess at what it left open
// would colour the rest of the block wrongly.
class htmlHighlighter final : public ksh::AbstractHighlighter {
public:
    void write(std::string& out, const QString& code, HighlightBudget& budget, qsizetype longestLine,
               long long longLineWeight) {
        out_ = &out;
        ksh::State state;
        std::array<ksh::State, recentStates> recent;  // after the last highlighted lines, a ring
        std::size_t lines = 0;
        int newStates = 0;
        std::array<checkpoints, checkpointEvery.size()> levels;
        for (std::size_t i = 0; i < levels.size(); ++i) levels[i].every = checkpointEvery[i];
        openRegions_.clear();
        regionsOpen_ = 0;
        RegexMeter meter(budget.regexLeft);
        qsizetype start = 0;
        while (start < code.size()) {
            auto end = code.indexOf(QLatin1Char('\n'), start);
            if (end < 0) end = code.size();
            line_ = QStringView(code).mid(start, end - start);
            pos_ = 0;
            const long long earned = lineBudgetPerCharacter * (line_.size() + 1);
            budget.left += earned;
            budget.shortLinesLeft += earned;
            budget.regexLeft += regexWorkPerCharacter * (line_.size() + 1);
            const bool tooLong = line_.size() > longestLine;
            const long long cost = tooLong ? 0 : lineCost(line_, longLineWeight);
            const long long shortCost = line_.isEmpty() ? 0 : shortLineCharge;
            const long long regexNeeded = budget.regexRanOut ? regexWorkToTryALine : 1;
            if (!tooLong && cost <= budget.left && shortCost <= budget.shortLinesLeft &&
                budget.regexLeft >= regexNeeded && highlightMetered(meter, state, budget)) {
                budget.left -= cost;
                budget.shortLinesLeft -= shortCost;
                const bool seen = std::find(recent.begin(), recent.end(), state) != recent.end();
                newStates = seen ? 0 : newStates + 1;
                recent[lines++ % recentStates] = state;
                bool keepsBeingNew = false;
                for (auto& level : levels) keepsBeingNew |= level.keepsBeingNew(line_.size() + 1, state);
                if (regionsOpen_ > maxOpenRegions || newStates > maxLinesOfNewStates || keepsBeingNew) {
                    state = ksh::State();
                    recent.fill(state);
                    for (auto& level : levels) level.clear();
                    openRegions_.clear();
                    regionsOpen_ = 0;
                    newStates = 0;
                }
            }
            flush(line_.size(), "");
            closeSpan();
            if (end < code.size()) out.push_back('\n');
            start = end + 1;
        }
        out_ = nullptr;
    }

private:
    // Highlights line_ from `state` into the output and the line's folding
    // into the open regions, unless its expressions ran out of what the
    // text has earned: then nothing of it is kept, and false.
    bool highlightMetered(RegexMeter& meter, ksh::State& state, HighlightBudget& budget) {
        meter.newLine();
        const auto written = out_->size();
        lineFolding_.clear();
        auto after = highlightLine(line_, state);
        budget.regexRanOut = meter.ranOut();
        if (budget.regexRanOut) {
            meter.clearRanOut();
            out_->resize(written);
            pos_ = 0;
            open_ = {};
            return false;
        }
        for (const auto& [id, begins] : lineFolding_) countFolding(id, begins);
        state = std::move(after);
        return true;
    }

protected:
    void applyFormat(int offset, int length, const ksh::Format& format) override {
        flush(offset, "");
        auto style = static_cast<std::size_t>(format.textStyle());
        flush(offset + length, style < styleClasses.size() ? styleClasses[style] : "");
    }

    // Counted once the line is kept (countFolding).
    void applyFolding(int, int, ksh::FoldingRegion region) override {
        lineFolding_.emplace_back(region.id(), region.type() == ksh::FoldingRegion::Begin);
    }

private:
    // An end counts only against a region of its kind left open: ends of
    // regions never begun (a marker comment such as "//END" written a hundred
    // times) would otherwise hide as many contexts left open.
    void countFolding(quint16 id, bool begins) {
        auto& open = openRegions_[id];
        if (begins) {
            ++open;
            ++regionsOpen_;
        } else if (open > 0) {
            --open;
            --regionsOpen_;
        }
    }

    // Writes the line up to column `to` in class `cls` ("" for plain text).
    void flush(qsizetype to, std::string_view cls) {
        if (to <= pos_) return;
        if (cls != open_) {
            closeSpan();
            if (!cls.empty()) {
                out_->append("<span class=\"").append(cls).append("\">");
                open_ = cls;
            }
        }
        utf8_.clear();
        appendUTF8(utf8_, line_.mid(pos_, to - pos_));
        html::escapeInto(*out_, utf8_);
        pos_ = to;
    }

    void closeSpan() {
        if (open_.empty()) return;
        out_->append("</span>");
        open_ = {};
    }

    std::string* out_ = nullptr;
    std::string utf8_;  // the run being written, before escaping
    QStringView line_;
    qsizetype pos_ = 0;
    std::string_view open_;
    std::unordered_map<quint16, int> openRegions_;       // folding regions begun and not yet ended, by kind
    std::vector<std::pair<quint16, bool>> lineFolding_;  // the line's region begins (true) and ends, in order
    int regionsOpen_ = 0;                                // all of them
};

// The syntax repository loads definitions lazily and crashes when threads
// trigger that loading together, so each highlighter owns one and is used by
// one thread at a time.
class poolHighlighter {
public:
    // The repository's own look-up by file name matches the name against every
    // definition's wildcard patterns, tens of microseconds for each code block;
    // a text of many small blocks would pay that for every one. The plain
    // "*.ext" patterns go into a table instead, the one of higher priority
    // where two definitions claim an extension, as the repository chooses.
    poolHighlighter() {
        for (const auto& def : repository_.definitions()) {
            byName_.emplace(def.name().toLower().toStdString(), def);
            for (const auto& pattern : def.extensions()) {
                if (!pattern.startsWith(QLatin1String("*.")) || pattern.size() < 3) continue;
                const QString ext = pattern.mid(2);
                if (ext.contains(QLatin1Char('*')) || ext.contains(QLatin1Char('?')) || ext.contains(QLatin1Char('[')))
                    continue;
                auto [it, added] = byExtension_.emplace(ext.toLower().toStdString(), def);
                if (!added && def.priority() > it->second.priority()) it->second = def;
            }
        }
    }

    ksh::Definition definitionFor(std::string_view language) const {
        auto word = platform::toLowerASCII(language);
        if (auto it = byName_.find(word); it != byName_.end()) return it->second;
        for (const auto& a : aliases)
            if (a.word == word) return repository_.definitionForName(QString::fromLatin1(a.definition));
        if (auto it = byExtension_.find(word); it != byExtension_.end()) return it->second;
        return {};
    }

    // Each definition's name when that is one word, else one of its
    // extensions; a definition none of those words reaches is left out.
    std::vector<HighlightLanguage> languages() const {
        std::vector<HighlightLanguage> words;
        for (const auto& def : repository_.definitions()) {
            std::vector<std::string> candidates{def.name().toLower().toStdString()};
            for (const auto& [ext, owner] : byExtension_)
                if (owner == def) candidates.push_back(ext);
            for (const auto& word : candidates) {
                if (word.size() > maxLanguageLength || word.find_first_of(" \t") != std::string::npos) continue;
                if (const auto found = definitionFor(word); !found.isValid() || found != def) continue;
                words.push_back({word, def.name().toStdString()});
                break;
            }
        }
        return words;
    }

    void write(std::string& out, const ksh::Definition& def, const QString& code, HighlightBudget& budget) {
        highlighter_.setDefinition(def);
        highlighter_.write(out, code, budget, longestHighlightedLine(def), longLineWeight(def));
    }

private:
    ksh::Repository repository_;
    std::unordered_map<std::string, ksh::Definition> byName_;
    std::unordered_map<std::string, ksh::Definition> byExtension_;
    htmlHighlighter highlighter_;
};

// Building a repository costs tens of milliseconds (every definition is
// inflated from the library's resources) and the server's threads come and go,
// so highlighters outlive the threads that use them: a thread takes a free one
// and gives it back, and a new one is built only when all are in use.
class highlighterPool {
public:
    class Lease {
    public:
        Lease(highlighterPool& pool, std::unique_ptr<poolHighlighter> h) : pool_(pool), h_(std::move(h)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.give(std::move(h_)); }
        poolHighlighter& operator*() const { return *h_; }

    private:
        highlighterPool& pool_;
        std::unique_ptr<poolHighlighter> h_;
    };

    Lease take() {
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                auto h = std::move(free_.back());
                free_.pop_back();
                return Lease(*this, std::move(h));
            }
        }
        return Lease(*this, std::make_unique<poolHighlighter>());
    }

private:
    void give(std::unique_ptr<poolHighlighter> h) {
        std::lock_guard lock(mu_);
        free_.push_back(std::move(h));
    }

    std::mutex mu_;
    std::vector<std::unique_ptr<poolHighlighter>> free_;
};

highlighterPool& highlighters() {
    static highlighterPool pool;
    return pool;
}

}  // namespace

std::vector<HighlightLanguage> HighlightLanguages() { return (*highlighters().take()).languages(); }

HighlightBudget::HighlightBudget()
    : left(lineBudgetAtStart), shortLinesLeft(shortLinesAtStart), regexLeft(regexWorkAtStart) {}

std::optional<std::string> HighlightCode(std::string_view code, std::string_view language) {
    HighlightBudget budget;
    return HighlightCode(code, language, budget);
}

std::optional<std::string> HighlightCode(std::string_view code, std::string_view language, HighlightBudget& budget) {
    if (language.empty() || language.size() > maxLanguageLength) return std::nullopt;
    auto lease = highlighters().take();
    auto& h = *lease;
    auto def = h.definitionFor(language);
    if (!def.isValid()) return std::nullopt;

    std::string out;
    out.reserve(code.size() * 3 + 64);
    out.append("<pre class=\"highlight\"><code class=\"language-");
    html::escapeInto(out, language);
    out.append("\">");
    h.write(out, def, QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())), budget);
    out.append("</code></pre>\n");
    return out;
}

}  // namespace tamsel::web
