// JSON from outside through every reader of it: REST API request bodies, the
// records of an instance we mirror from, the development users file and the
// header and claims of a sign-in token.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/decode.hpp"
#include "auth/jwt.hpp"
#include "auth/mock_provider.hpp"
#include "fuzz_support.hpp"
#include "platform/crypto.hpp"
#include "services/remote_records.hpp"

namespace {

namespace api = tamsel::api;
namespace auth = tamsel::auth;
namespace platform = tamsel::platform;
namespace services = tamsel::services;

// Set once in LLVMFuzzerInitialize, then rewritten by mockUsers for each input. The process id in
// the name keeps fuzzers running side by side off each other's file.
std::string usersFile;

// Decodes the input against one table that mixes plain and optional fields of several kinds. The
// result is dropped: a refusal is as good an outcome as a decoded body.
void apiBody(std::string_view in) {
    std::string text;
    std::optional<std::string> optText, email;
    std::optional<bool> flag;
    std::int64_t number = 0;
    std::optional<std::vector<std::int64_t>> ids;
    std::optional<std::vector<std::string>> tags;
    platform::Instant when{};
    std::optional<platform::Instant> optWhen;
    const api::BodyField fields[] = {
        api::textField("title", text),
        api::optTextField("prolog", optText),
        api::optBoolField("isPublic", flag),
        api::intField("lessonId", number),
        api::optIntListField("chapterOrder", ids),
        api::optTextListField("tags", tags),
        api::timeField("expiresAt", when),
        api::optTimeField("validUntil", optWhen),
        api::optEmailField("email", email),
    };
    platform::http::StringBody body{std::string(in)};
    (void)api::decodeBody(body, fields);
}

// Parses once and gives the same value to each decoder, so an array also meets the single-lesson
// decoder and an object the list decoders.
void mirrorRecords(std::string_view in) {
    boost::json::parse_options options;
    // Boost.JSON's default limit is 32 levels; with it, deeper input would end as a parse error
    // and not reach the decoders.
    options.max_depth = 10000;  // as the mirror client reads
    boost::system::error_code ec;
    auto value = boost::json::parse(in, ec, {}, options);
    if (ec) return;
    services::Lesson lesson;
    std::vector<services::Lesson> lessons;
    std::vector<services::Chapter> chapters;
    std::vector<services::Attachment> attachments;
    (void)services::decodeRemote(value, lesson);
    (void)services::decodeRemote(value, lessons);
    (void)services::decodeRemote(value, chapters);
    (void)services::decodeRemote(value, attachments);
}

// A users file that loads signs each of its users in as themselves.
void mockUsers(std::string_view in) {
    if (std::FILE* f = std::fopen(usersFile.c_str(), "wb")) {
        std::fwrite(in.data(), 1, in.size(), f);
        // Closing flushes the buffered bytes, so it has to come before the provider opens the
        // path.
        std::fclose(f);
    }
    auto provider = auth::NewMockProvider(usersFile);
    if (!provider) return;
    for (const auto& u : provider->Users()) {
        auto token = provider->IssueToken(u.Sub);
        FUZZ_CHECK(token.has_value());
        auto user = provider->Verify(*token);
        FUZZ_CHECK(user.has_value());
        // A token is issued for a Sub alone, so where the file repeats one, the first entry is the
        // expected user. With two entries for "a", both rounds compare against the first. The
        // search cannot fail, as u itself is in the list.
        const auto& first = *std::ranges::find(provider->Users(), u.Sub, &auth::MockUser::Sub);
        FUZZ_CHECK(user->Sub == first.Sub && user->Email == first.Email && user->DisplayName == first.DisplayName &&
                   user->Groups == first.Groups);
    }
}

// The input as a token's header and as its claims.
void tokenParts(std::string_view in) {
    // Encoding the raw input lets any bytes get past the base64url step and reach the JSON reading
    // behind it.
    std::string part = platform::base64URLEncode(in);
    (void)auth::jwt::parse(part + "." + part + ".c2ln");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tamsel::fuzz::quietLog();
    usersFile = "/tmp/json_fuzz-users-" + std::to_string(::getpid()) + ".json";
    // Registered after usersFile was constructed, so at exit it runs before that string is
    // destroyed.
    std::atexit([] { ::unlink(usersFile.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = tamsel::fuzz::text(data, size);
    apiBody(in);
    mirrorRecords(in);
    mockUsers(in);
    tokenParts(in);
    return 0;
}
