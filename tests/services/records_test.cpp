/*
 * Pins the exact JSON text of the records and the moment a voucher stops being active. Whole
 * strings are compared, so a renamed, reordered or dropped key fails the test.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "services/records.hpp"
#include "support/record_json.hpp"

namespace tamsel::services {
namespace {

std::string json(const auto& record) { return boost::json::serialize(boost::json::value_from(record)); }

// A fixed instant, so that the expected strings can be written out; the literal parses, which
// makes the unchecked dereference valid.
platform::Instant t0() { return *platform::parseRFC3339("2024-05-01T09:30:00Z"); }

TEST(RecordJSON, WritesEveryKeyInOrderWithNullsAndEmptyLists) {
    EXPECT_EQ(json(Lesson{.ID = 3, .Title = "T", .LastEditedBy = "u1", .LastEditedAt = t0(), .CreatedAt = t0()}),
              R"({"id":3,"title":"T","prolog":"","isPublic":false,"isPublished":false,"chapterOrder":[],"tags":[],)"
              R"("lastEditedBy":"u1","lastEditedAt":"2024-05-01T09:30:00Z","createdAt":"2024-05-01T09:30:00Z"})");
    // Instants left unset come out as the 1970 epoch, whereas zeroInstant() in the attachment
    // below is written as year 1.
    EXPECT_EQ(json(Chapter{.ID = 1, .LessonID = 3, .Title = "C", .Body = "b"}),
              R"({"id":1,"lessonId":3,"title":"C","body":"b","lastEditedBy":"",)"
              R"("lastEditedAt":"1970-01-01T00:00:00Z","createdAt":"1970-01-01T00:00:00Z"})");
    EXPECT_EQ(json(Attachment{.ID = "abc",
                              .LessonID = 3,
                              .Filename = "f.txt",
                              .SizeBytes = 5,
                              .UploadedBy = "u1",
                              .UploadedAt = platform::zeroInstant()}),
              R"({"id":"abc","lessonId":3,"filename":"f.txt","sizeBytes":5,"uploadedBy":"u1",)"
              R"("uploadedAt":"0001-01-01T00:00:00Z"})");
    // Optional fields without a value keep their key and are written as null.
    EXPECT_EQ(json(Voucher{.ID = 2, .LessonID = 3, .CreatedBy = "u1", .CreatedAt = t0()}),
              R"({"id":2,"lessonId":3,"code":null,"createdBy":"u1","createdAt":"2024-05-01T09:30:00Z",)"
              R"("expiresAt":null,"revokedAt":null})");
    EXPECT_EQ(json(Token{.ID = 4, .CreatedAt = t0(), .ExpiresAt = t0(), .RevokedAt = t0()}),
              R"({"id":4,"createdAt":"2024-05-01T09:30:00Z","expiresAt":"2024-05-01T09:30:00Z",)"
              R"("revokedAt":"2024-05-01T09:30:00Z"})");
    EXPECT_EQ(json(Subscription{.Status = SubscriptionStatus::Untracked}),
              R"({"status":"untracked","completedChapterIds":[]})");
}

// Expiry is exclusive: active one second before the instant, no longer at it. Without an expiry
// the voucher stays active.
TEST(VoucherActive, EndsAtTheInstantOfExpiryOrOnRevocation) {
    Voucher v{.ExpiresAt = t0()};
    EXPECT_TRUE(v.Active(t0() - std::chrono::seconds(1)));
    EXPECT_FALSE(v.Active(t0()));
    EXPECT_TRUE(Voucher{}.Active(t0()));
    // Revocation does not compare times: the voucher is inactive even when asked about an hour
    // before RevokedAt.
    EXPECT_FALSE(Voucher{.RevokedAt = t0()}.Active(t0() - std::chrono::hours(1)));
}

}  // namespace
}  // namespace tamsel::services
