/*
 * Pins the exact text that the platform helpers for quoting, number and flag parsing, URL
 * escaping, paths, JSON strings, times, base64 and digests give back or refuse. The tests call
 * free functions on literal inputs, often from a table whose failing row is named by the streamed
 * input, and share no fixture. Refused input shows up as an empty result rather than an exception.
 * The time tests work in both directions, because a formatted instant has to parse again, and the
 * last HMAC test repeats one check on several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json_text.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"

using namespace tamsel::platform;

TEST(Quote, WritesADoubleQuotedLiteralWithBackslashEscapes) {
    struct Case {
        std::string in, want;
    };
    // Valid UTF-8 such as the two bytes of é passes through as it is, while a lone 0xff, which
    // cannot occur in UTF-8, comes out as the four characters \xff.
    const Case cases[] = {
        {"mock", "\"mock\""},
        {"", "\"\""},
        {" mock", "\" mock\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff", "\"\\xff\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(ParseInt64, AcceptsOnlySignedDecimalDigits) {
    // A plus sign and leading zeros are fine, and "007" is read as decimal, not octal.
    EXPECT_EQ(parseInt64("+5"), 5);
    EXPECT_EQ(parseInt64("007"), 7);
    EXPECT_EQ(parseInt64("-12"), -12);
    EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
    // 9223372036854775808 is one more than INT64_MAX: overflow is refused, neither clamped nor
    // wrapped.
    for (const char* bad : {"", "+", "-", " 5", "5 ", "5MB", "1e3", "0x10", "1_000", "9223372036854775808", "++1"})
        EXPECT_FALSE(parseInt64(bad).has_value()) << bad;
}

TEST(ParseBool, AcceptsTheTwelveSpellings) {
    // An empty result equals neither true nor false, so a refused spelling fails these loops
    // instead of passing for false.
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(f), false) << f;
    for (const char* bad : {"yes", "on", "tRUE", "", " 1"}) EXPECT_FALSE(parseBool(bad).has_value()) << bad;
}

TEST(QueryEscape, KeepsUnreservedAndEncodesTheRest) {
    // A space turns into a plus sign, so a literal plus has to become %2B or it would read back as
    // a space.
    EXPECT_EQ(queryEscape("ABCDE-12345 x"), "ABCDE-12345+x");
    EXPECT_EQ(queryEscape("a/b&c+d"), "a%2Fb%26c%2Bd");
    EXPECT_EQ(queryEscape("~._-"), "~._-");
    EXPECT_EQ(queryUnescape("a+b%2Fc"), "a b/c");
    // One malformed escape refuses the whole string, whether its digits are not hex or it is cut
    // off after the first.
    EXPECT_FALSE(queryUnescape("%zz").has_value());
    EXPECT_FALSE(queryUnescape("abc%2").has_value());
}

TEST(CleanPath, MatchesGoPathClean) {
    struct Case {
        const char *in, *want;
    };
    // In "a/../.." the first ".." cancels "a" and the second has nothing left to remove, so a
    // relative path keeps it. Under the root, as in "/../a", it is dropped instead.
    const Case cases[] = {
        {"", "."},
        {"/", "/"},
        {"//a//b/", "/a/b"},
        {"/a/./b/../c", "/a/c"},
        {"/../a", "/a"},
        {"a/../..", ".."},
        {"/img/../db/tamsel.sqlite", "/db/tamsel.sqlite"},
        {"data/", "data"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(joinPath({"var/data/", "img"}), "var/data/img");
}

TEST(JSONString, EscapesControlsButNotHTMLCharacters) {
    std::string out;
    // The invalid byte 0xff becomes the escape of U+FFFD, so the output stays valid JSON, and <, >
    // and & are left readable.
    appendJSONString(out, "<a href=\"x\">&</a>\n\x01\xff");
    EXPECT_EQ(out, "\"<a href=\\\"x\\\">&</a>\\n\\u0001\\ufffd\"");
}

TEST(StoredTime, FormatsAndParsesWholeSecondsInUTC) {
    auto t = parseRFC3339("2024-02-29T23:59:58Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(formatRFC3339(*t), "2024-02-29T23:59:58Z");
    // 01:00:00.75 at +02:00 is 23:00:00.75 UTC on the day before, which is 29 February in the leap
    // year 2024. The fraction is cut off, not rounded up.
    EXPECT_EQ(formatRFC3339(*parseRFC3339("2024-03-01T01:00:00.75+02:00")), "2024-02-29T23:00:00Z");
    EXPECT_EQ(formatRFC3339(zeroInstant()), "0001-01-01T00:00:00Z");
    // parseStoredTime has no empty result: text it cannot read becomes zeroInstant().
    for (const char* bad : {"", "2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "garbage"})
        EXPECT_EQ(parseStoredTime(bad), zeroInstant()) << bad;
    // The first and last second that four-digit years hold read back; an offset
    // that carries a time past them is refused rather than stored unreadably.
    for (const char* edge : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        auto t = parseRFC3339(edge);
        ASSERT_TRUE(t) << edge;
        EXPECT_EQ(formatRFC3339(*t), edge);
    }
    // Half past midnight at +01:00 on the first day is 23:30 UTC of the day before year 1.
    for (const char* beyond : {"0001-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"})
        EXPECT_FALSE(parseRFC3339(beyond)) << beyond;
    EXPECT_EQ(formatDate(*parseDate("2026-12-31")), "2026-12-31");
    EXPECT_FALSE(parseDate("2026-13-01"));
}

TEST(StoredTime, CoversTheYears0001To9999AndNothingBeyond) {
    using namespace std::chrono_literals;
    struct Case {
        const char* given;
        const char* stored;  // nullptr: no instant
    };
    // The pair around 2262-04-11T23:47:16Z straddles the point where a signed 64-bit count of
    // nanoseconds since 1970 overflows; both must survive. 23:59:59 at -00:01 on the last day is
    // already 00:00:59 UTC in the year 10000, hence no instant.
    const Case cases[] = {
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"0001-01-01T00:59:59+01:00", nullptr},
        {"2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z"},
        {"2262-04-11T23:47:17Z", "2262-04-11T23:47:17Z"},
        {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59Z"},
        {"9999-12-31T22:59:59-01:00", "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:59-00:01", nullptr},
        {"10000-01-01T00:00:00Z", nullptr},
    };
    for (const auto& c : cases) {
        auto t = parseRFC3339(c.given);
        ASSERT_EQ(t.has_value(), c.stored != nullptr) << c.given;
        if (t) {
            EXPECT_EQ(formatRFC3339(*t), c.stored) << c.given;
        }
    }
    // Whatever is written reads back: instants past either end are written as that end.
    EXPECT_EQ(formatRFC3339(lastInstant() + 1s), "9999-12-31T23:59:59Z");
    EXPECT_EQ(formatRFC3339(zeroInstant() - 24h), "0001-01-01T00:00:00Z");
    EXPECT_EQ(parseStoredTime(formatRFC3339(lastInstant() + 24h)), lastInstant());
    // The end of a chosen day, up to the last day there is.
    EXPECT_EQ(endOfDay(*parseDate("2026-12-20")), *parseRFC3339("2026-12-21T00:00:00Z"));
    EXPECT_EQ(endOfDay(*parseDate("9999-12-30")), *parseRFC3339("9999-12-31T00:00:00Z"));
    // A day ends at the midnight that opens the next one. After 9999-12-31 there is no such
    // midnight in range, so the result stops at lastInstant().
    EXPECT_EQ(endOfDay(*parseDate("9999-12-31")), lastInstant());
    // Compared in seconds, far instants stay in the future.
    EXPECT_LT(Clock{}.now(), *parseRFC3339("2262-04-11T23:47:17Z"));
    EXPECT_LT(Clock{}.now(), lastInstant());
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalInput) {
    EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
    EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
    EXPECT_EQ(base64Decode("Zm9vYg=="), "foob");
    EXPECT_EQ(base64URLDecode("-_8"), "\xfb\xff");
    EXPECT_FALSE(base64Decode("Zm9vYg=").has_value());
    // Two leftover characters carry 12 bits for one byte, so the last 4 bits must be zero: g is 32
    // (100000), but h is 33 (100001).
    EXPECT_FALSE(base64URLDecode("Zm9vYh").has_value());  // trailing bits set
    EXPECT_FALSE(base64URLDecode("a+b").has_value());
    // These are the lengths of unpadded base64: 32 bytes are 256 bits, or 43 characters of 6 bits,
    // and 16 bytes need 22.
    EXPECT_EQ(randomID(32).size(), 43u);
    EXPECT_EQ(randomID(16).size(), 22u);
}

TEST(Digests, MatchKnownVectors) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexEncode(hmacSHA256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digests, HMACKeysDoNotCarryOverBetweenCallsOrThreads) {
    // Each thread reuses one MAC context: every call must use its own key,
    // the empty one and one longer than a hash block included.
    struct Vector {
        std::string key, data, mac;
    };
    // Neighbouring rows have different keys, and the last row is followed by the first of the next
    // round, so a key left over from the call before would change a digest.
    const Vector vectors[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    // Counts mismatches instead of asserting, so the same lambda serves the main thread and the
    // workers; each run makes 50 x 4 = 200 calls.
    auto run = [&] {
        int wrong = 0;
        for (int round = 0; round < 50; ++round)
            for (const auto& v : vectors) wrong += hexEncode(hmacSHA256(v.key, v.data)) != v.mac;
        return wrong;
    };
    EXPECT_EQ(run(), 0);
    std::vector<std::thread> threads;
    // Four threads add to this counter, hence the atomic; it is compared only after the joins.
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { wrong += run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}
