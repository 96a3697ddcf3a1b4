/*
 * Feeds LoadConfig an environment from a map instead of the process, so the tests neither read nor
 * change real variables. The first test fixes which error wins when several rules fail, the second
 * the defaults and accepted spellings. The third passes a second callback that reports how much
 * the data directory can hold, then asks the real file system as well.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/config.hpp"

using namespace tamsel::app;

namespace {
// The lookup refers to the map parameter, which lives until the call returns. A missing variable
// reads as "", so unset and empty look the same to LoadConfig.
tamsel::platform::Result<Config> load(std::map<std::string, std::string> env) {
    return LoadConfig([&](std::string_view k) {
        auto it = env.find(std::string(k));
        return it == env.end() ? std::string() : it->second;
    });
}
// Turns both outcomes into text, so a table can name the expected result in one string; "<ok>"
// stands for a configuration that loaded.
std::string errorOf(std::map<std::string, std::string> env) {
    auto r = load(std::move(env));
    return r ? std::string("<ok>") : r.error().message();
}
// Only the start of the message: the cases add the rejected value in quotes.
const char* kAuthModeMsg = "TAMSEL_AUTH_MODE must be \"oidc\" or \"mock\", got ";
}  // namespace

TEST(LoadConfig, ReportsTheFirstFailingRuleInOrder) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;
    };
    const std::string oidcMsg =
        "TAMSEL_OIDC_ISSUER_URL, TAMSEL_OIDC_CLIENT_ID, TAMSEL_OIDC_CLIENT_SECRET and TAMSEL_OIDC_REDIRECT_URL are "
        "all required when TAMSEL_AUTH_MODE=oidc";
    // Many cases break more than one rule, which is what pins the order: the data directory comes
    // first, then the attachment limit and the mirror switch, then the sign-in mode, and last what
    // that mode needs. With a limit of "0" and no mock file, for instance, the limit is reported.
    // "MOCK" and " mock" show that the mode is neither case-folded nor trimmed.
    const Case cases[] = {
        {{}, "TAMSEL_DATA_DIR is required"},
        {{{"TAMSEL_AUTH_MODE", "bogus"}}, "TAMSEL_DATA_DIR is required"},
        {{{"TAMSEL_DATA_DIR", "d"}}, std::string(kAuthModeMsg) + "\"\""},
        {{{"TAMSEL_DATA_DIR", "d"}, {"TAMSEL_AUTH_MODE", "MOCK"}}, std::string(kAuthModeMsg) + "\"MOCK\""},
        {{{"TAMSEL_DATA_DIR", "d"}, {"TAMSEL_AUTH_MODE", " mock"}}, std::string(kAuthModeMsg) + "\" mock\""},
        {{{"TAMSEL_DATA_DIR", "d"}, {"TAMSEL_MAX_ATTACHMENT_BYTES", "10MB"}},
         "TAMSEL_MAX_ATTACHMENT_BYTES must be a positive number of bytes, got \"10MB\""},
        {{{"TAMSEL_DATA_DIR", "d"}, {"TAMSEL_MAX_ATTACHMENT_BYTES", "0"}, {"TAMSEL_AUTH_MODE", "mock"}},
         "TAMSEL_MAX_ATTACHMENT_BYTES must be a positive number of bytes, got \"0\""},
        {{{"TAMSEL_DATA_DIR", "d"}, {"TAMSEL_MAX_ATTACHMENT_BYTES", " 5"}},
         "TAMSEL_MAX_ATTACHMENT_BYTES must be a positive number of bytes, got \" 5\""},
        {{{"TAMSEL_DATA_DIR", "d"}, {"TAMSEL_MIRROR_ALLOW_PRIVATE", "yes"}},
         "TAMSEL_MIRROR_ALLOW_PRIVATE must be a boolean, got \"yes\""},
        {{{"TAMSEL_DATA_DIR", "d"}, {"TAMSEL_AUTH_MODE", "mock"}},
         "TAMSEL_MOCK_AUTH_FILE is required when TAMSEL_AUTH_MODE=mock"},
        {{{"TAMSEL_DATA_DIR", "d"},
          {"TAMSEL_AUTH_MODE", "oidc"},
          {"TAMSEL_OIDC_ISSUER_URL", "i"},
          {"TAMSEL_OIDC_CLIENT_ID", "c"},
          {"TAMSEL_OIDC_CLIENT_SECRET", "s"}},
         oidcMsg},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.env), c.want);
}

TEST(LoadConfig, AppliesDefaultsAndReadsOnlyTheChosenModesVariables) {
    // Sets an OIDC variable in mock mode to show it is not picked up; the second half does the
    // reverse. "+5" and "TRUE" are accepted spellings, and the trailing slash of the directory is
    // kept.
    auto mock = load({{"TAMSEL_DATA_DIR", "var/"},
                      {"TAMSEL_AUTH_MODE", "mock"},
                      {"TAMSEL_MOCK_AUTH_FILE", "u.json"},
                      {"TAMSEL_OIDC_ISSUER_URL", "https://idp"},
                      {"TAMSEL_MAX_ATTACHMENT_BYTES", "+5"},
                      {"TAMSEL_MIRROR_ALLOW_PRIVATE", "TRUE"}});
    ASSERT_TRUE(mock) << mock.error().message();
    EXPECT_EQ(mock->DataDir, "var/");
    EXPECT_EQ(mock->ListenAddr, ":8080");
    EXPECT_EQ(mock->MaxAttachmentBytes, 5);
    EXPECT_TRUE(mock->MirrorAllowPrivate);
    EXPECT_EQ(mock->OIDCIssuerURL, "");

    auto oidc = load({{"TAMSEL_DATA_DIR", "d"},
                      {"TAMSEL_AUTH_MODE", "oidc"},
                      {"TAMSEL_MOCK_AUTH_FILE", "u.json"},
                      {"TAMSEL_OIDC_ISSUER_URL", "i"},
                      {"TAMSEL_OIDC_CLIENT_ID", "c"},
                      {"TAMSEL_OIDC_CLIENT_SECRET", "s"},
                      {"TAMSEL_OIDC_REDIRECT_URL", "r"},
                      {"TAMSEL_MAX_ATTACHMENT_BYTES", "007"},
                      {"TAMSEL_LISTEN_ADDR", "127.0.0.1:9"}});
    ASSERT_TRUE(oidc);
    EXPECT_EQ(oidc->MockAuthFile, "");
    // "007" is read as decimal, leading zeros and all.
    EXPECT_EQ(oidc->MaxAttachmentBytes, 7);
    EXPECT_EQ(oidc->ListenAddr, "127.0.0.1:9");
    EXPECT_FALSE(oidc->MirrorAllowPrivate);
}

TEST(LoadConfig, RefusesAnAttachmentLimitTheDataDirectoryCannotHold) {
    const std::int64_t room = 1'000'000'000;
    // Makes a callback that answers a fixed capacity and also checks that it is asked about the
    // configured data directory. The value is captured by copy, so the callback does not depend on
    // the argument that made it.
    auto withRoom = [&](std::optional<std::int64_t> most) {
        return [most](std::string_view dataDir) {
            EXPECT_EQ(dataDir, "var/data");
            return most;
        };
    };
    struct Case {
        std::string limit;
        // No value means the capacity is unknown, and then the limit is not held against it.
        std::optional<std::int64_t> most;
        std::string want;  // the error, or "<ok>"
    };
    // The bound is inclusive: 1000000000 fits, one byte more does not. The largest signed 64-bit
    // number passes when the capacity is unknown. One above it, 9223372036854775808, is no valid
    // number at all, so it gets the parsing message even though a capacity is given.
    const Case cases[] = {
        {"1000000000", room, "<ok>"},
        {"1000000001", room,
         "TAMSEL_MAX_ATTACHMENT_BYTES is more than the file system of TAMSEL_DATA_DIR can hold (1000000000 bytes), "
         "got \"1000000001\""},
        {"9223372036854775807", room,
         "TAMSEL_MAX_ATTACHMENT_BYTES is more than the file system of TAMSEL_DATA_DIR can hold (1000000000 bytes), "
         "got \"9223372036854775807\""},
        {"9223372036854775807", std::nullopt, "<ok>"},
        {"9223372036854775808", room,
         "TAMSEL_MAX_ATTACHMENT_BYTES must be a positive number of bytes, got \"9223372036854775808\""},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> env{{"TAMSEL_DATA_DIR", "var/data"},
                                               {"TAMSEL_AUTH_MODE", "mock"},
                                               {"TAMSEL_MOCK_AUTH_FILE", "u.json"},
                                               {"TAMSEL_MAX_ATTACHMENT_BYTES", c.limit}};
        auto cfg = LoadConfig(
            [&](std::string_view k) {
                auto it = env.find(std::string(k));
                return it == env.end() ? std::string() : it->second;
            },
            withRoom(c.most));
        EXPECT_EQ(cfg ? std::string("<ok>") : cfg.error().message(), c.want) << c.limit;
    }
    // The real file system holds a small limit and no 8 EiB one.
    EXPECT_GE(fileSystemLimit("var/data").value_or(0), 52428800);
    EXPECT_LT(fileSystemLimit("/").value_or(0), std::numeric_limits<std::int64_t>::max());
}
