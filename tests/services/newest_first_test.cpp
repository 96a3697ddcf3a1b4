// Newest-first lists stay newest first for entries made within one second:
// stored times have whole seconds, so the id breaks the tie, in the same
// direction as the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "must.hpp"
#include "services/token.hpp"
#include "services/voucher.hpp"

namespace tamsel::services {
namespace {

using namespace std::chrono_literals;
using testing::must;

// Makes several entries while the clock stands still and checks the order in which each list
// returns them. The kinds differ in the service and in the viewer who asks.
class NewestFirstTest : public testing::ServiceTest {
protected:
    TokenService tokens = NewTokenService(db.queries(), clock);
    VoucherService vouchers = NewVoucherService(db.queries(), clock);

    // Publishing takes a second step after Create. With isPublic false the lesson serves the
    // member's list, with true the visitor's.
    std::int64_t publishedLesson(bool isPublic) {
        auto lesson = must(lessons.Create("u1", "L", ""));
        LessonPatch patch;
        patch.IsPublished = true;
        patch.IsPublic = isPublic;
        must(lessons.Update(lesson.ID, "u1", patch));
        return lesson.ID;
    }

    // Reduces a list to its ids in the order listed; works for records with an ID member.
    template <class T>
    static std::vector<std::int64_t> ids(const std::vector<T>& listed) {
        std::vector<std::int64_t> out;
        for (const auto& item : listed) out.push_back(item.ID);
        return out;
    }
};

TEST_F(NewestFirstTest, EntriesOfTheSameSecondListByDescendingID) {
    const std::int64_t voucherLesson = must(lessons.Create("u1", "Vouchers", "")).ID;
    struct Kind {
        std::string name;
        std::function<std::int64_t()> make;
        std::function<std::vector<std::int64_t>()> list;
    };
    // The lambdas capture by reference and run inside the loop, so *now is read after the clock
    // has advanced and a token's expiry lies a day after its creation.
    const Kind kinds[] = {
        {"tokens", [&] { return must(tokens.Create("u1", *now + 24h)).token.ID; },
         [&] { return ids(must(tokens.List("u1"))); }},
        {"vouchers", [&] { return must(vouchers.Create(voucherLesson, "u1", std::nullopt)).voucher.ID; },
         [&] { return ids(must(vouchers.ListByLesson(voucherLesson))); }},
        {"lessons as an administrator sees them", [&] { return must(lessons.Create("u1", "L", "")).ID; },
         [&] { return ids(must(lessons.List(Viewer{.authenticated = true, .admin = true}, ""))); }},
        {"published lessons as a member sees them", [&] { return publishedLesson(false); },
         [&] { return ids(must(lessons.List(Viewer{.authenticated = true}, ""))); }},
        {"public lessons as a visitor sees them", [&] { return publishedLesson(true); },
         [&] { return ids(must(lessons.List(Viewer{}, ""))); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Puts the new entries in a later second than everything listed before, so that time alone
        // separates old from new.
        advance(1h);
        // For the administrator this already holds the voucher lesson, an older entry that must
        // turn up again behind the new ones.
        const auto before = kind.list();
        std::vector<std::int64_t> made;
        for (int i = 0; i < 4; ++i) made.push_back(kind.make());  // all within this one second
        // Ids made as 5, 6, 7, 8 are expected back as 8, 7, 6, 5.
        std::ranges::reverse(made);
        auto listed = kind.list();
        // Guards the begin() + 4 below, which would run past the end of a shorter list.
        ASSERT_GE(listed.size(), made.size());
        // The new ones head the list, newest first, before everything older.
        EXPECT_EQ(std::vector<std::int64_t>(listed.begin(), listed.begin() + 4), made);
        std::vector<std::int64_t> rest(listed.begin() + 4, listed.end());
        for (auto id : before) EXPECT_NE(std::ranges::find(rest, id), rest.end()) << id;
    }
}

}  // namespace
}  // namespace tamsel::services
