/*
 * Exercises lesson vouchers: the form and normalisation of codes, then creation, redemption,
 * expiry, revocation, listing and clean-up. A typed code is reduced to a normal form and hashed,
 * and redemption finds the voucher by that hash, so the spelling may vary and the code itself need
 * not be stored. The fixture keeps two lessons, so that tests can show which operations are bound
 * to one lesson and which span them. The clock moves when a test calls advance, and audit lines
 * are compared from the moment a capture is opened.
 */
#include "services/voucher.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "services/errors.hpp"
#include "fixture.hpp"
#include "must.hpp"

namespace tamsel::services {
namespace {

using namespace std::chrono_literals;
using testing::linesWithoutTime;
using testing::must;

class VoucherTest : public testing::ServiceTest {
protected:
    VoucherTest() {
        // The body runs after the member initialisers, so the ids set here replace the zeros
        // below. The admin user supplies the name "Ada" in audit lines.
        must(users.Upsert("admin", "ada@example.com", "Ada"));
        lessonID = must(lessons.Create("u1", "Knots", "")).ID;
        otherLessonID = must(lessons.Create("u1", "Sails", "")).ID;
    }

    // A voucher row with a code of the test's choosing (generated codes are random).
    dbgen::VoucherCode storeCode(std::string_view code, std::optional<std::string> storedCode,
                                 std::optional<std::string> expiresAt = std::nullopt) {
        // The hash is taken from code while the Code column gets storedCode. Passing nullopt for
        // the latter gives a voucher whose text is not kept but which can still be redeemed.
        return must(q.CreateVoucher({.LessonID = lessonID,
                                     .Code = std::move(storedCode),
                                     .CodeHash = hashVoucherCode(code),
                                     .CreatedBy = "admin",
                                     .CreatedAt = platform::formatRFC3339(*now),
                                     .ExpiresAt = std::move(expiresAt)}));
    }

    static void expectNotFound(const platform::Result<Voucher>& r) {
        // A failed ASSERT leaves just this helper, and the calling test carries on.
        ASSERT_FALSE(r);
        EXPECT_TRUE(is(r.error(), ErrNotFound)) << r.error().message();
    }

    VoucherService vouchers = NewVoucherService(db.queries(), clock);
    std::int64_t lessonID = 0;
    std::int64_t otherLessonID = 0;
};

bool hasVoucherCodeForm(std::string_view code) {
    // Four groups of five plus three hyphens make 23 characters, with the hyphens at indexes 5, 11
    // and 17.
    if (code.size() != 23) return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        bool hyphenPlace = i == 5 || i == 11 || i == 17;
        // Comparing the two conditions rejects both a missing hyphen and one in the wrong place.
        if (hyphenPlace != (code[i] == '-')) return false;
        if (!hyphenPlace && voucherAlphabet.find(code[i]) == std::string_view::npos) return false;
    }
    return true;
}

TEST(VoucherCode, GeneratedCodesHaveFourGroupsOfFiveAlphabetCharacters) {
    std::string seen;
    for (int i = 0; i < 500; ++i) {
        auto code = generateVoucherCode();
        ASSERT_TRUE(hasVoucherCodeForm(code)) << code;
        // The hyphens are collected too, which does no harm because the check below looks for
        // alphabet characters.
        seen += code;
    }
    // 7,500 draws from 32 characters: every character turns up.
    for (char c : voucherAlphabet) EXPECT_NE(seen.find(c), std::string::npos) << c;
}

TEST(VoucherCode, NormalFormUpperCasesAndDropsEverythingOutsideTheAlphabet) {
    struct Case {
        std::string_view in, want;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: "\xBF"
    // directly followed by "a" would be read as one escape. Upper-casing goes beyond ASCII, so a
    // non-ASCII letter may become an alphabet character.
    for (const auto& c : std::initializer_list<Case>{
             {"abcde-fghjk-mnpqr-stvwx-yz", "ABCDEFGHJKMNPQRSTVWXYZ"},
             {"  12 34\t5_6.7/8:9 ", "123456789"},
             {"OIL ouil", ""},  // look-alikes are dropped, never read as digits
             {"", ""},
             {"-----", ""},
             {"\xC5\xBF"
              "a",
              "SA"},  // long s upper-cases to S
             {"\xC4\xB1"
              "b",
              "B"},  // dotless i upper-cases to I, which is dropped
             {"\xC3\xA9"
              "\xEF\xBD\x81"
              "z",
              "Z"},  // é and fullwidth a stay outside the alphabet
             {"\xC5"
              "a\xBF",
              "A"},  // broken UTF-8 is dropped byte by byte
         }) {
        EXPECT_EQ(normalizeCode(c.in), c.want) << c.in;
    }
    // Case and hyphens are gone before hashing, so different spellings of one code give the same
    // digest.
    EXPECT_EQ(hashVoucherCode("abcde-fghjk"), platform::sha256Hex("ABCDEFGHJK"));
}

TEST_F(VoucherTest, CreateStoresTheCodeAndTheHashOfItsNormalForm) {
    platform::log::Capture cap;
    auto never = must(vouchers.Create(lessonID, "admin", std::nullopt));
    auto dated = must(vouchers.Create(lessonID, "admin", *now + 48h));

    EXPECT_TRUE(hasVoucherCodeForm(never.code)) << never.code;
    // Reads the row back through the queries, so the stored columns are checked apart from the
    // object that Create returned.
    auto row = must(q.GetVoucherByID(never.voucher.ID));
    EXPECT_EQ(row.Code, never.code);
    EXPECT_EQ(row.CodeHash, platform::sha256Hex(normalizeCode(never.code)));
    EXPECT_EQ(row.CreatedBy, "admin");
    EXPECT_FALSE(row.ExpiresAt);
    EXPECT_EQ(must(q.GetVoucherByID(dated.voucher.ID)).ExpiresAt, "2024-05-03T09:30:00Z");

    EXPECT_EQ(never.voucher.LessonID, lessonID);
    EXPECT_EQ(never.voucher.Code, never.code);
    EXPECT_EQ(never.voucher.CreatedAt, *now);
    EXPECT_FALSE(never.voucher.ExpiresAt);
    EXPECT_EQ(dated.voucher.ExpiresAt, *now + 48h);

    // The lines are assembled around ids that the database assigns. A voucher without expiry is
    // logged with the text "never", not with an empty or missing field.
    auto head = R"({"level":"INFO","msg":"voucher created","voucher_id":)";
    auto tail = R"(,"lesson_title":"Knots","actor":"admin","actor_name":"Ada","expires_at":)";
    auto lesson = R"(,"lesson_id":)" + std::to_string(lessonID);
    EXPECT_EQ(linesWithoutTime(cap),
              (std::vector<std::string>{
                  head + std::to_string(never.voucher.ID) + lesson + tail + R"("never"})",
                  head + std::to_string(dated.voucher.ID) + lesson + tail + R"("2024-05-03T09:30:00Z"})"}));
}

TEST_F(VoucherTest, CreateForAMissingLessonFailsWithoutAuditLine) {
    platform::log::Capture cap;
    // No lesson has this id. The error carries the "create voucher: " prefix, and the audit line
    // must not appear for a voucher that was not made.
    auto r = vouchers.Create(9999, "admin", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("create voucher: ")) << r.error().message();
    EXPECT_TRUE(linesWithoutTime(cap).empty());
}

TEST_F(VoucherTest, RedeemIgnoresCaseAndSeparatorsButNotLookAlikes) {
    // A fixed code is needed here. It begins with 1 and 0, so that the letters I, L and O can be
    // tried in their place below.
    auto stored = storeCode("10ABC-DEFGH-JKMNP-QRSTV", "10ABC-DEFGH-JKMNP-QRSTV");
    for (std::string_view typed :
         {"10ABC-DEFGH-JKMNP-QRSTV", "10abc-defgh-jkmnp-qrstv", "10ABCDEFGHJKMNPQRSTV", "10ABC DEFGH JKMNP QRSTV",
          "--10ABC--DEFGH-JKMNP-QRSTV--", " 10abc.defgh/jkmnp qrstv\n"}) {
        auto r = vouchers.Redeem(typed);
        ASSERT_TRUE(r) << typed << ": " << r.error().message();
        EXPECT_EQ(r->ID, stored.ID);
    }
    // Look-alikes are dropped, not converted: "1OABC-..." normalises to 19 characters starting
    // "1ABC", whose hash differs from that of the stored 20. The inputs without alphabet
    // characters normalise to empty text and must match no voucher, and a code one character short
    // fails as well.
    for (std::string_view typed : {"IOABC-DEFGH-JKMNP-QRSTV", "LOABC-DEFGH-JKMNP-QRSTV", "1OABC-DEFGH-JKMNP-QRSTV", "",
                                   "-----", "OOOO", "10ABC-DEFGH-JKMNP-QRST"}) {
        // Names the input in the output, since a failure inside expectNotFound would otherwise
        // point just to the helper.
        SCOPED_TRACE(typed);
        expectNotFound(vouchers.Redeem(typed));
    }
}

TEST_F(VoucherTest, RedeemLogsTheVoucherAndNoUserAndIgnoresTheLessonsFlags) {
    // The lesson is used as Create left it, with no step that publishes it.
    auto minted = must(vouchers.Create(lessonID, "admin", std::nullopt));
    platform::log::Capture cap;
    auto v = must(vouchers.Redeem(minted.code));
    must(vouchers.Redeem(minted.code));  // any number of times

    EXPECT_EQ(v.ID, minted.voucher.ID);
    EXPECT_EQ(v.LessonID, lessonID);
    std::string line = R"({"level":"INFO","msg":"voucher redeemed","voucher_id":)" + std::to_string(v.ID) +
                       R"(,"lesson_id":)" + std::to_string(lessonID) + R"(,"lesson_title":"Knots"})";
    // Redeeming does not use the voucher up, so both calls succeed and log the same line. It names
    // the voucher and lesson but no user.
    EXPECT_EQ(linesWithoutTime(cap), (std::vector<std::string>{line, line}));
}

TEST_F(VoucherTest, VoucherIsInactiveFromTheInstantOfItsExpiry) {
    auto minted = must(vouchers.Create(lessonID, "admin", *now + 1h));
    // One second before expiry, at 10:29:59, the voucher must pass the direct check, redemption
    // and validation by id alike.
    advance(1h - 1s);
    EXPECT_TRUE(minted.voucher.Active(*now));
    EXPECT_TRUE(vouchers.Redeem(minted.code));
    EXPECT_TRUE(vouchers.ValidateActive(minted.voucher.ID));

    // At 10:30:00 exactly the voucher is already inactive, unlike a personal access token, which
    // still works at its expiry instant.
    advance(1s);
    EXPECT_FALSE(minted.voucher.Active(*now));
    // Opened after the successful redemption above, whose line would otherwise make the log
    // non-empty.
    platform::log::Capture cap;
    expectNotFound(vouchers.Redeem(minted.code));
    expectNotFound(vouchers.ValidateActive(minted.voucher.ID));
    EXPECT_TRUE(linesWithoutTime(cap).empty());
}

TEST_F(VoucherTest, VoucherWithoutExpiryStaysActiveUntilRevoked) {
    auto minted = must(vouchers.Create(lessonID, "admin", std::nullopt));
    advance(24h * 365 * 20);
    EXPECT_TRUE(vouchers.ValidateActive(minted.voucher.ID));

    must(vouchers.Revoke(minted.voucher.ID, lessonID));
    expectNotFound(vouchers.Redeem(minted.code));
    expectNotFound(vouchers.ValidateActive(minted.voucher.ID));
    // An unknown id gives the same error as a revoked or expired voucher.
    expectNotFound(vouchers.ValidateActive(9999));
    EXPECT_EQ(must(vouchers.ListByLesson(lessonID))[0].RevokedAt, *now);

    // Revoking again succeeds and moves the stamp five seconds on, so the latest revocation is the
    // one kept.
    advance(5s);
    must(vouchers.Revoke(minted.voucher.ID, lessonID));
    EXPECT_EQ(must(vouchers.ListByLesson(lessonID))[0].RevokedAt, *now);
}

TEST_F(VoucherTest, RevokingThroughAnotherLessonSucceedsChangesNothingAndIsLogged) {
    auto minted = must(vouchers.Create(lessonID, "admin", std::nullopt));
    platform::log::Capture cap;
    // Revoke needs the voucher and its lesson to match. With the wrong lesson it returns success
    // and leaves the voucher active, and the audit line names the lesson passed in ("Sails"), not
    // the voucher's own ("Knots").
    must(vouchers.Revoke(minted.voucher.ID, otherLessonID));

    EXPECT_TRUE(vouchers.ValidateActive(minted.voucher.ID));
    EXPECT_EQ(linesWithoutTime(cap),
              (std::vector<std::string>{R"({"level":"INFO","msg":"voucher revoked","voucher_id":)" +
                                        std::to_string(minted.voucher.ID) + R"(,"lesson_id":)" +
                                        std::to_string(otherLessonID) + R"(,"lesson_title":"Sails"})"}));
}

TEST_F(VoucherTest, ListIsNewestFirstWithRevokedExpiredAndCodelessVouchers) {
    // An unknown lesson gives an empty list and not an error.
    EXPECT_TRUE(must(vouchers.ListByLesson(9999)).empty());
    auto legacy = storeCode("22222-33333-44444-55555", std::nullopt);
    // Each step of the clock separates two creation times, so the expected order does not hang on
    // a tie.
    advance(1s);
    auto expired = must(vouchers.Create(lessonID, "admin", *now - 1s));
    advance(1s);
    auto revoked = must(vouchers.Create(lessonID, "admin", std::nullopt));
    must(vouchers.Revoke(revoked.voucher.ID, lessonID));
    // Belongs to the other lesson and must stay out of the list, which therefore has three entries
    // and not four.
    must(vouchers.Create(otherLessonID, "admin", std::nullopt));

    auto listed = must(vouchers.ListByLesson(lessonID));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].ID, revoked.voucher.ID);
    EXPECT_EQ(listed[1].ID, expired.voucher.ID);
    EXPECT_EQ(listed[2].ID, legacy.ID);
    EXPECT_FALSE(listed[2].Code);
    // The code that was never stored still redeems for whoever has it.
    EXPECT_EQ(must(vouchers.Redeem("22222-33333-44444-55555")).ID, legacy.ID);
}

TEST_F(VoucherTest, CleanUpDeletesRevokedVouchersOfEveryLessonAndKeepsExpiredOnes) {
    auto a = must(vouchers.Create(lessonID, "admin", std::nullopt));
    auto b = must(vouchers.Create(otherLessonID, "admin", std::nullopt));
    // Expired but not revoked, so it must survive. Clean-up goes by the revocation stamp, not by
    // whether the voucher can still be used.
    auto expired = must(vouchers.Create(lessonID, "admin", *now - 1h));
    must(vouchers.Revoke(a.voucher.ID, lessonID));
    must(vouchers.Revoke(b.voucher.ID, otherLessonID));

    EXPECT_EQ(must(vouchers.CountRevoked()), 2);
    platform::log::Capture cap;
    EXPECT_EQ(must(vouchers.DeleteRevoked("admin")), 2);
    // The second run finds nothing, returns 0 and still writes its own audit line.
    EXPECT_EQ(must(vouchers.DeleteRevoked("admin")), 0);
    EXPECT_EQ(must(vouchers.CountRevoked()), 0);
    auto left = must(vouchers.ListByLesson(lessonID));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].ID, expired.voucher.ID);
    EXPECT_TRUE(must(vouchers.ListByLesson(otherLessonID)).empty());
    EXPECT_EQ(
        linesWithoutTime(cap),
        (std::vector<std::string>{
            R"({"level":"INFO","msg":"revoked vouchers deleted","count":2,"actor":"admin","actor_name":"Ada"})",
            R"({"level":"INFO","msg":"revoked vouchers deleted","count":0,"actor":"admin","actor_name":"Ada"})"}));
}

}  // namespace
}  // namespace tamsel::services
