/*
 * Each test writes a users file, builds a provider from it and checks either the users loaded, the
 * error and log line, or the tokens the provider issues and verifies again. Loading is lenient
 * about key case, unknown keys and duplicates but strict about JSON types. Tokens are tied to the
 * provider instance that signed them and, through an injected clock, to one hour.
 */
#include "auth/mock_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "auth/jwt.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"

namespace tamsel::auth {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives every test a directory of its own with a random name, so tests running at the same time
// cannot see each other's files.
class MockProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tamsel-mock-" + platform::randomID(8));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Numbers the files, so a second call in one test never overwrites the first. The temporary
    // stream is closed at the end of its statement, so the content is written before the path is
    // returned.
    std::string write(std::string_view content) {
        auto path = (dir_ / ("users-" + std::to_string(files_++) + ".json")).string();
        std::ofstream(path) << content;
        return path;
    }

    fs::path dir_;
    int files_ = 0;
};

// Keys the provider does not know may hold any valid JSON, however nested
// within reason; a file nested past the limit says so.
TEST_F(MockProviderTest, UsersFilesNestedDeeplyLoadAndTooDeepOnesSaySo) {
    // Brackets only: depth 3 gives "[[[]]]".
    auto deep = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The user list and the user object add two levels, so the value reaches 102 levels here and
    // 602 below, on either side of the limit of 512.
    auto p = NewMockProvider(write(R"([{"sub": "ada", "profile": )" + deep(100) + "}]"));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Users().at(0).Sub, "ada");

    auto tooDeep = NewMockProvider(write(R"([{"sub": "ada", "profile": )" + deep(600) + "}]"));
    ASSERT_FALSE(tooDeep);
    EXPECT_THAT(tooDeep.error().message(), HasSubstr("invalid JSON: nested deeper than 512 levels"));
}

// "SUB" and "DisplayName" fill the same fields as their usual spelling, "role" is dropped, and
// null groups are taken. The second "ada" stays in the list as a user of its own, so the count is
// 3.
TEST_F(MockProviderTest, LoadsUsersLenientlyInFileOrderAndLogsTheCount) {
    auto path = write(R"([
        {"sub": "ada", "email": "ada@example.org", "displayName": "Ada", "groups": ["tamsel_admin"]},
        {"SUB": "bob", "DisplayName": "Bob", "role": "ignored"},
        {"sub": "ada", "email": "second@example.org", "groups": null}
    ])");
    // Must exist before the provider is built, as the line is logged during loading.
    platform::log::Capture logs;
    auto p = NewMockProvider(path);
    ASSERT_TRUE(p) << p.error().message();
    const auto& users = p->Users();
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0].Sub, "ada");
    EXPECT_EQ(users[0].Groups, std::vector<std::string>{"tamsel_admin"});
    EXPECT_EQ(users[1].Sub, "bob");
    EXPECT_EQ(users[1].DisplayName, "Bob");
    EXPECT_TRUE(users[1].Email.empty());
    EXPECT_TRUE(users[1].Groups.empty());
    EXPECT_EQ(users[2].Email, "second@example.org");

    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The path is serialized as JSON, so the comparison holds if it contains characters that need
    // escaping.
    EXPECT_THAT(lines[0], HasSubstr(R"("level":"INFO","msg":"loaded mock auth fixture","path":)" +
                                    boost::json::serialize(boost::json::value(path)) + R"(,"users":3})"));
}

// A top-level null counts as an empty list. The provider still starts, and every subject it is
// asked for is then unknown.
TEST_F(MockProviderTest, EmptyOrNullFileGivesNoUsers) {
    for (std::string_view content : {"[]", "null", " [ ] \n"}) {
        platform::log::Capture logs;
        auto p = NewMockProvider(write(content));
        ASSERT_TRUE(p) << content << ": " << p.error().message();
        EXPECT_TRUE(p->Users().empty());
        EXPECT_THAT(logs.text(), HasSubstr(R"("users":0)"));
        EXPECT_EQ(p->IssueToken("anyone").error().message(), "unknown mock user \"anyone\"");
    }
}

TEST_F(MockProviderTest, UnreadableOrMalformedFilesStopTheStart) {
    EXPECT_EQ(NewMockProvider((dir_ / "missing.json").string()).error().message(),
              "read mock auth file: open " + (dir_ / "missing.json").string() + ": no such file or directory");
    // A directory is a read error, not an open error, which the two messages keep apart.
    EXPECT_EQ(NewMockProvider(dir_.string()).error().message(),
              "read mock auth file: read " + dir_.string() + ": is a directory");
    // Besides broken JSON, the list has valid JSON of the wrong type at each level: top level,
    // list entry, subject, groups and a single group.
    for (std::string_view content : {"", "{\"sub\":\"ada\"}", "\"ada\"", "[{\"sub\":", "[1]", "[{\"sub\": 7}]",
                                     "[{\"groups\": \"tamsel_admin\"}]", "[{\"groups\": [1]}]"}) {
        platform::log::Capture logs;
        auto p = NewMockProvider(write(content));
        ASSERT_FALSE(p) << content;
        EXPECT_THAT(p.error().message(), StartsWith("parse mock auth file: ")) << content;
        // The "loaded" line must not appear for a file that was refused.
        EXPECT_EQ(logs.text(), "") << content;
    }
}

// With a subject listed twice, the first entry wins, and all its fields come back from the token,
// not just the subject.
TEST_F(MockProviderTest, TokenRoundTripYieldsTheFirstListedUser) {
    auto p = NewMockProvider(write(R"([
        {"sub": "ada", "email": "ada@example.org", "displayName": "Ada", "groups": ["tamsel_member", "x"]},
        {"sub": "ada", "email": "other@example.org", "displayName": "Other"}
    ])"));
    ASSERT_TRUE(p);
    auto token = p->IssueToken("ada");
    ASSERT_TRUE(token) << token.error().message();
    auto u = p->Verify(*token);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Sub, "ada");
    EXPECT_EQ(u->Email, "ada@example.org");
    EXPECT_EQ(u->DisplayName, "Ada");
    EXPECT_EQ(u->Groups, (std::vector<std::string>{"tamsel_member", "x"}));

    // Subjects are compared with case, unlike the keys of the file.
    EXPECT_EQ(p->IssueToken("ADA").error().message(), "unknown mock user \"ADA\"");
}

TEST_F(MockProviderTest, TokenCarriesItsClaimsInOrderForOneHour) {
    // The clock reads this variable at every call, so assigning to it moves the provider's time
    // without waiting.
    std::atomic<std::int64_t> now{1'700'000'000};
    platform::Clock clock([&] { return platform::Instant{std::chrono::seconds(now.load())}; });
    auto p = NewMockProvider(write(R"([{"email": "nosub@example.org", "displayName": "No Sub"},
                                       {"sub": "ada", "groups": ["tamsel_admin"]}])"),
                             clock);
    ASSERT_TRUE(p);

    auto token = p->IssueToken("");
    ASSERT_TRUE(token);
    EXPECT_EQ(*platform::base64URLDecode(token->substr(0, token->find('.'))), R"({"alg":"HS256","typ":"JWT"})");
    auto parsed = jwt::parse(*token);
    ASSERT_TRUE(parsed);
    // Compared as text, so the order of the claims counts too. The user without a subject gets no
    // "sub" claim, and missing groups become null, while the second user's missing email and
    // display name are still written. "exp" is 1700000000 + 3600.
    EXPECT_EQ(
        boost::json::serialize(parsed->claims),
        R"({"email":"nosub@example.org","displayName":"No Sub","groups":null,"exp":1700003600,"iat":1700000000})");

    auto admin = p->IssueToken("ada");
    EXPECT_EQ(
        boost::json::serialize(jwt::parse(*admin)->claims),
        R"({"email":"","displayName":"","groups":["tamsel_admin"],"sub":"ada","exp":1700003600,"iat":1700000000})");

    // The last valid second; one second later the clock equals "exp" and the token is expired.
    now = 1'700'003'599;
    EXPECT_TRUE(p->Verify(*admin));
    now = 1'700'003'600;
    EXPECT_EQ(p->Verify(*admin).error().message(), "verify mock token: token is expired");
}

// Both providers read the same file, so only their signing keys can differ: a token from one fails
// in the other by its signature, not for an unknown user.
TEST_F(MockProviderTest, TokensOfAnotherProcessOrAlgorithmAreRefused) {
    auto path = write(R"([{"sub": "ada", "groups": ["tamsel_admin"]}])");
    auto p = NewMockProvider(path);
    auto other = NewMockProvider(path);
    ASSERT_TRUE(p && other);
    auto foreign = other->IssueToken("ada");
    auto r = p->Verify(*foreign);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), jwt::ErrSignatureInvalid));
    EXPECT_EQ(r.error().message(), "verify mock token: signature is invalid");

    auto token = *p->IssueToken("ada");
    // Cuts out the text between the two dots, so the unsigned token below carries genuine claims
    // and is refused for its algorithm alone.
    auto payload = token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
    auto none = platform::base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".";
    EXPECT_TRUE(is(p->Verify(none).error(), jwt::ErrUnexpectedAlgorithm));
    EXPECT_TRUE(is(p->Verify("not a token").error(), jwt::ErrMalformed));
}

}  // namespace
}  // namespace tamsel::auth
