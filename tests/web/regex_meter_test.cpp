#include "web/regex_meter.hpp"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamsel::web {
namespace {

constexpr long long plenty = 1'000'000'000'000;

// What matching `pattern` against `subject` `times` times in one line, each
// time with a new expression, charges a meter, and whether any match found it.
struct charged {
    long long units = 0;
    bool found = false;
    bool ranOut = false;
};
charged matchOnce(const QRegularExpression& re, const QString& subject, long long left = plenty) {
    const long long start = left;
    RegexMeter meter(left);
    const bool found = re.match(subject).hasMatch();
    return {start - left, found, meter.ranOut()};
}

// Matches are charged what PCRE2 counts for them, so a match that
// backtracks is charged with what it backtracks; one that would spend more
// than is left finds nothing and leaves the meter run out, and so does every
// match after it, however cheap, until the meter is told to go on.
TEST(RegexMeter, ChargesMatchesWhatTheyBacktrackAndFailsThemPastWhatIsLeft) {
    const QRegularExpression cheap(QStringLiteral("b"));
    const QRegularExpression nested(QStringLiteral("^(a|aa)+$"));
    const QString run = QString(20, QLatin1Char('a')) + QLatin1Char('b');

    const auto small = matchOnce(cheap, QStringLiteral("ab"));
    EXPECT_TRUE(small.found);
    EXPECT_GE(small.units, 1);
    EXPECT_LE(small.units, 64);

    const auto costly = matchOnce(nested, run);
    EXPECT_FALSE(costly.found);
    EXPECT_FALSE(costly.ranOut);
    EXPECT_GT(costly.units, 1000 * small.units);
    // Twice as long a run backtracks far more than twice as much.
    EXPECT_GT(matchOnce(nested, QString(24, QLatin1Char('a')) + QLatin1Char('b')).units, 4 * costly.units);

    long long left = costly.units / 2;
    RegexMeter meter(left);
    EXPECT_FALSE(nested.match(run).hasMatch());
    EXPECT_TRUE(meter.ranOut());
    EXPECT_LE(left, 0);
    left = plenty;
    EXPECT_FALSE(cheap.match(QStringLiteral("b")).hasMatch()) << "a match after running out";
    meter.clearRanOut();
    EXPECT_TRUE(cheap.match(QStringLiteral("b")).hasMatch());

    // Where it can be found, it is.
    EXPECT_TRUE(nested.match(run.chopped(1)).hasMatch());
}

// The first match on a thread that overflows PCRE2's machine stack is run
// twice by Qt, the second time with a larger stack it then keeps for the
// thread: it is charged as on a thread that already has that stack, so that
// a text is charged alike on every thread.
TEST(RegexMeter, ChargesAMatchAlikeOnAThreadsFirstUseOfALargerStack) {
    const QRegularExpression deep(QStringLiteral("(?:[^\\\\]|\\\\.)*$"));
    const QString subject(3000, QLatin1Char('a'));
    std::vector<long long> units;
    std::thread fresh([&] {
        for (int i = 0; i < 3; ++i) units.push_back(matchOnce(deep, subject).units);
    });
    fresh.join();
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0], units[1]);
    EXPECT_EQ(units[1], units[2]);
}

// A match that reaches PCRE2's own limit fails as it does unmetered, and
// costs what it spent without running the meter out.
TEST(RegexMeter, AMatchPastThePCRE2LimitFailsAsUnmeteredWithoutRunningOut) {
    const QRegularExpression nested(QStringLiteral("^(a|aa)+$"));
    const QString run = QString(40, QLatin1Char('a')) + QLatin1Char('b');
    ASSERT_FALSE(nested.match(run).hasMatch());
    ASSERT_EQ(nested.match(run).capturedStart(), -1);
    const auto metered = matchOnce(nested, run);
    EXPECT_FALSE(metered.found);
    EXPECT_FALSE(metered.ranOut);
    EXPECT_GE(metered.units, 10'000'000);
    EXPECT_LT(metered.units, 20'000'000);
}

// Expressions made while the meter lives (as the library makes one from
// matched text) cost their compiling when they were matched and are gone
// again before it ends, more when the same pattern was made before in the
// same line; those that outlive it (a definition's own, kept once made) or
// are never matched cost nothing, whichever text first made them.
TEST(RegexMeter, ChargesTheExpressionsATextMakesAndMatches) {
    const QString pattern = QStringLiteral("abc[0-9]+");  // 9 units
    const long long once = 9 * RegexMeter::compileCostPerUnit;
    const long long again = once + RegexMeter::compileAgainInALineCost;
    const struct {
        const char* name;
        int lines, perLine;
        bool matched, outlives;
        long long compiling;  // what making them costs, beside their matches
    } cases[] = {
        {"made once", 1, 1, true, false, once},
        {"made three times in a line", 1, 3, true, false, once + 2 * again},
        {"made once in each of three lines", 3, 1, true, false, 3 * once},
        {"made twice in each of two lines", 2, 2, true, false, 2 * (once + again)},
        {"outlives the text", 1, 1, true, true, 0},
        {"checked, never matched", 1, 3, false, false, 0},
    };
    for (const auto& c : cases) {
        long long matching = 0;  // the same matches of an expression made before
        {
            const QRegularExpression re(pattern);
            re.match(QStringLiteral("abc1"));
            long long left = plenty;
            RegexMeter meter(left);
            for (int i = 0; i < c.lines * c.perLine; ++i)
                if (c.matched) re.match(QStringLiteral("abc1"));
            matching = plenty - left;
        }
        std::optional<QRegularExpression> kept;
        long long left = plenty;
        {
            RegexMeter meter(left);
            for (int line = 0; line < c.lines; ++line) {
                meter.newLine();
                for (int i = 0; i < c.perLine; ++i) {
                    QRegularExpression re(pattern);
                    if (c.matched)
                        re.match(QStringLiteral("abc1"));
                    else
                        EXPECT_TRUE(re.isValid());
                    if (c.outlives) kept = re;
                }
            }
        }
        EXPECT_EQ(plenty - left - matching, c.compiling) << c.name;
    }
}

}  // namespace
}  // namespace tamsel::web
