/*
 * Exercises the user info cache with explicit instants passed to each store and find, so expiry is
 * checked without waiting. The tests watch the entry count and byte total beside the lookups,
 * because an expired or displaced record has to give its space back as well as stop being found.
 */
#include "auth/userinfo_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamsel::auth {
namespace {

using namespace std::chrono_literals;
using platform::Instant;

const Instant kNow{std::chrono::seconds(1'700'000'000)};

// nameBytes sets the length of the display name, which lets a test choose roughly how much a
// record weighs against the byte budget.
User person(std::string sub, std::size_t nameBytes = 4) {
    return User{.Sub = std::move(sub), .Email = "", .DisplayName = std::string(nameBytes, 'n'), .Groups = {"g"}};
}

TEST(UserInfoCache, KeepsARecordUntilItsExpiryAndReplacesOneOfTheSameToken) {
    UserInfoCache cache;
    cache.store("t1", kNow + 10s, person("a"), kNow);
    ASSERT_TRUE(cache.find("t1", kNow + 10s));  // still good at the instant itself
    EXPECT_EQ(cache.find("t1", kNow)->Sub, "a");
    EXPECT_FALSE(cache.find("t2", kNow));

    // The replacement record has fields of the same lengths, so an unchanged total shows that the
    // old record's bytes were taken off when the new one was added.
    const auto oneEntry = cache.bytes();
    cache.store("t1", kNow + 10s, person("b"), kNow);
    EXPECT_EQ(cache.find("t1", kNow)->Sub, "b");
    EXPECT_EQ(cache.entries(), 1u);
    EXPECT_EQ(cache.bytes(), oneEntry);

    EXPECT_FALSE(cache.find("t1", kNow + 11s));
    EXPECT_EQ(cache.entries(), 0u);  // an expired entry found is dropped
    EXPECT_EQ(cache.bytes(), 0u);
}

TEST(UserInfoCache, StoringDropsEveryExpiredEntry) {
    UserInfoCache cache;
    cache.store("short", kNow + 1s, person("a"), kNow);
    cache.store("long", kNow + 100s, person("b"), kNow);
    // Stored at kNow + 5 s, which is past the expiry of "short" (1 s) but not of "long" (100 s),
    // so two entries remain.
    cache.store("new", kNow + 100s, person("c"), kNow + 5s);
    EXPECT_EQ(cache.entries(), 2u);
    // Asked as of kNow, when "short" would still be good. A miss therefore shows that the entry
    // was removed, not merely judged expired.
    EXPECT_FALSE(cache.find("short", kNow));
    EXPECT_TRUE(cache.find("long", kNow + 5s));
}

// Whichever bound is reached first, the oldest entries make room; a record
// larger than the whole budget is not kept and costs no other entry.
TEST(UserInfoCache, TheOldestEntriesGoOnceTheBudgetIsReached) {
    struct Case {
        std::string name;
        UserInfoCache::Budget budget;
        std::size_t nameBytes;
        std::size_t kept;
    };
    // In the second row the names alone would let three records fit, 3 x 900 = 2700 of 3000 bytes.
    // Keeping only two means that an entry is charged for more than its name.
    const Case cases[] = {
        {"by entries", {.entries = 3, .bytes = 1u << 20}, 4, 3},
        {"by bytes", {.entries = 100, .bytes = 3000}, 900, 2},
    };
    for (const auto& c : cases) {
        UserInfoCache cache(c.budget);
        for (int i = 0; i < 10; ++i)
            cache.store("t" + std::to_string(i), kNow + 1h, person("s" + std::to_string(i), c.nameBytes), kNow);
        EXPECT_EQ(cache.entries(), c.kept) << c.name;
        EXPECT_LE(cache.bytes(), c.budget.bytes) << c.name;
        // The newest entries survive: with three kept these are t7, t8 and t9, with two kept t8
        // and t9.
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(cache.find("t" + std::to_string(i), kNow).has_value(), i >= 10 - static_cast<int>(c.kept))
                << c.name << " t" << i;

        // Found again, the oldest still goes first: a hit does not renew it.
        cache.store("late", kNow + 1h, person("x", c.nameBytes), kNow);
        // The lookups above touched the oldest survivor, t7 or t8, yet it is the one that "late"
        // pushes out.
        EXPECT_FALSE(cache.find("t" + std::to_string(10 - c.kept), kNow)) << c.name;

        // The name alone is as long as the whole byte budget, so the record with its other parts
        // cannot fit.
        cache.store("huge", kNow + 1h, person("h", c.budget.bytes), kNow);
        EXPECT_FALSE(cache.find("huge", kNow)) << c.name;
        EXPECT_EQ(cache.entries(), c.kept) << c.name;
    }
}

}  // namespace
}  // namespace tamsel::auth
