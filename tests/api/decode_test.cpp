/*
 * Feeds JSON text straight to decodeBody, without a router, and checks what lands in the request
 * structs. The helper below joins a reader over the text with the fields of a struct, and the
 * tests then look at the struct or the error. Between them they settle how keys match, what null
 * and absent keys mean, which number and time forms are accepted, and where reading stops.
 */
#include "api/decode.hpp"

#include <gtest/gtest.h>

#include "api/records.hpp"
#include "api_support.hpp"

namespace tamsel::api {
namespace {

// The fields refer to the members of body, so decoded values land in the caller's object. On
// failure only the result should be relied on.
template <class Body>
platform::Result<void> decode(std::string text, Body& body) {
    platform::http::StringBody reader(std::move(text));
    auto fields = fieldsOf(body);
    return decodeBody(reader, fields);
}

TEST(DecodeBody, MatchesKeysExactlyElseIgnoringCaseAndIgnoresUnknownKeys) {
    LessonCreate a;
    ASSERT_TRUE(decode(R"({"TITLE":"Loud","extra":[1,{"x":null}],"Prolog":"p"})", a));
    EXPECT_EQ(a.title, "Loud");
    EXPECT_EQ(a.prolog, "p");

    // Later keys win, as each key is stored in document order.
    LessonCreate b;
    ASSERT_TRUE(decode(R"({"title":"exact","Title":"folded"})", b));
    EXPECT_EQ(b.title, "folded");
}

TEST(DecodeBody, NullLeavesOptionalKeysNotGivenAndPlainKeysAtTheirZeroValue) {
    LessonCreate c;
    ASSERT_TRUE(decode(R"({"title":null,"prolog":null})", c));
    EXPECT_EQ(c.title, "");
    EXPECT_FALSE(c.prolog.has_value());

    LessonUpdate u;
    // The later null undoes the array before it, so tags counts as not given. The empty array for
    // chapterOrder is different: it is given, and empty.
    ASSERT_TRUE(decode(R"({"tags":["a"],"tags":null,"chapterOrder":[]})", u));
    EXPECT_FALSE(u.tags.has_value());
    ASSERT_TRUE(u.chapterOrder.has_value());
    EXPECT_TRUE(u.chapterOrder->empty());

    LessonUpdate whole;
    // A bare null is accepted as a body in which no key was given.
    ASSERT_TRUE(decode("null", whole));
    EXPECT_FALSE(whole.title.has_value());
}

TEST(DecodeBody, ReadsOnlyTheFirstValueOfTheBody) {
    ChapterMove m;
    ASSERT_TRUE(decode(R"({"targetLessonId":4} and then anything {)", m));
    EXPECT_EQ(m.targetLessonId, 4);
}

TEST(DecodeBody, RefusesMalformedBodiesAndWrongTypes) {
    // Covers empty input, values that aren't objects, a cut-off object and wrong member types.
    // They share one error, which the API tests see as "invalid JSON body".
    for (const std::string text : {
             "",
             "   ",
             "[]",
             "\"title\"",
             "7",
             R"({"title":"x")",
             R"({"title":5})",
             R"({"title":"a\u0000b","prolog":false})",
         }) {
        LessonCreate body;
        auto r = decode(text, body);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(is(r.error(), ErrInvalidJSONBody)) << text;
    }
    // An integer must be written as one: 4.0 and 1e2 are refused although their values are whole.
    // 9223372036854775808 is one more than a signed 64-bit integer can hold.
    for (const std::string text : {
             R"({"targetLessonId":"4"})",
             R"({"targetLessonId":4.0})",
             R"({"targetLessonId":1e2})",
             R"({"targetLessonId":9223372036854775808})",
             R"({"targetLessonId":true})",
         }) {
        ChapterMove body;
        EXPECT_FALSE(decode(text, body)) << text;
    }
    for (const std::string text : {
             R"({"chapterOrder":[1,"2"]})",
             R"({"chapterOrder":5})",
             R"({"tags":[1]})",
             R"({"isPublic":"true"})",
             R"({"isPublished":1})",
         }) {
        LessonUpdate body;
        EXPECT_FALSE(decode(text, body)) << text;
    }
}

TEST(DecodeBody, ReadsTimesAsRFC3339Text) {
    VoucherCreate v;
    // The offset is applied, so 03:04:05 at +01:00 comes back as 02:04:05 in UTC.
    ASSERT_TRUE(decode(R"({"expiresAt":"2030-01-02T03:04:05+01:00"})", v));
    ASSERT_TRUE(v.expiresAt.has_value());
    EXPECT_EQ(platform::formatRFC3339(*v.expiresAt), "2030-01-02T02:04:05Z");

    for (const std::string text : {R"({"expiresAt":"2030-01-02"})", R"({"expiresAt":1893456000})"}) {
        VoucherCreate bad;
        EXPECT_FALSE(decode(text, bad)) << text;
    }

    PersonalAccessTokenCreate t;
    ASSERT_TRUE(decode("{}", t));
    // This time isn't optional, so an absent key shows as the zero instant instead of an empty
    // value.
    EXPECT_EQ(t.expiresAt, platform::zeroInstant());
}

TEST(DecodeBody, KeepsOnlyTheBareAddressOfAnEmailAndRefusesNonAddresses) {
    UserUpdate u;
    // The display name inside the address is dropped. An empty displayName is accepted, while an
    // empty email is refused below.
    ASSERT_TRUE(decode(R"({"email":"Ada Lovelace <ada@example.org>","displayName":""})", u));
    EXPECT_EQ(u.email, "ada@example.org");
    EXPECT_EQ(u.displayName, "");

    for (const std::string text : {R"({"email":""})", R"({"email":"nobody"})", R"({"email":"a@b, c@d"})"}) {
        UserUpdate bad;
        EXPECT_FALSE(decode(text, bad)) << text;
    }
}

TEST(DecodeBody, StopsReadingAtTheSizeLimit) {
    // The text around the x's adds 12 bytes, so the string is still open when the limit is
    // reached.
    std::string huge = R"({"title":")" + std::string(maxJSONBodyBytes, 'x') + R"("})";
    LessonCreate body;
    auto r = decode(huge, body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), platform::http::ErrBodyTooLarge));

    // A value that ends within the limit is read whatever follows it.
    std::string padded = std::string(maxJSONBodyBytes - 17, ' ') + R"({"title":"short"})" + "trailing";
    // The object is 17 bytes long, so behind its padding it ends exactly on the limit and only the
    // trailing text lies beyond it.
    LessonCreate ok;
    EXPECT_TRUE(decode(padded, ok));
    EXPECT_EQ(ok.title, "short");
}

}  // namespace
}  // namespace tamsel::api
