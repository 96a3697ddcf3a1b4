/*
 * Routes each request by its exact target to a JSON answer built on the server's own URL, so the
 * issuer in discovery and the "iss" of the ID token agree. The handler reads its settings at the
 * time of the request: delays and sizes from atomics, the group list under a mutex. A test can
 * therefore change them between requests and read the two counters while the server runs.
 */
#pragma once
// An identity provider on loopback for the real server: discovery, keys,
// token and user-info endpoints, each answering after a delay the test sets.
// Every exchange of the code "good-code" gives a fresh access token and an ID
// token of Iris, "oidc-user", signed with a published key; every other code
// is refused as invalid_grant.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "auth/test_keys.hpp"
#include "platform/loopback_server.hpp"

namespace tamsel::testing {

class FakeProvider {
public:
    static constexpr std::string_view kClientID = "tamsel";
    static constexpr std::string_view kGoodCode = "good-code";
    static constexpr std::string_view kSubject = "oidc-user";

    FakeProvider() : key_(SigningKey::rsa("k1")), server_([this](const RawRequest& r) { return answer(r); }) {}

    [[nodiscard]] std::string issuer() const { return server_.url(); }

    // Set before the requests that read them.
    std::atomic<std::chrono::milliseconds> tokenDelay{}, keysDelay{}, userInfoDelay{};
    // Seconds, reported in the token answer only; the ID token's own expiry stays at one hour
    // whatever is set here.
    std::atomic<std::int64_t> expiresIn{3600};
    std::atomic<std::size_t> nameBytes{0};  // 0: "Iris"
    void setGroups(boost::json::array groups) {
        std::lock_guard lock(mu_);
        groups_ = std::move(groups);
    }

    // Only successful exchanges count: a refused code returns before the increment. A user-info
    // read counts once its delay is over.
    std::atomic<int> exchanges{0}, userInfoReads{0};

private:
    std::string answer(const RawRequest& r) {
        namespace json = boost::json;
        const std::string base = issuer();
        if (r.target == "/.well-known/openid-configuration")
            return httpResponse(200, json::serialize(json::object{{"issuer", base},
                                                                  {"authorization_endpoint", base + "/auth"},
                                                                  {"token_endpoint", base + "/token"},
                                                                  {"userinfo_endpoint", base + "/me"},
                                                                  {"jwks_uri", base + "/jwks"}}));
        if (r.target == "/jwks") {
            std::this_thread::sleep_for(keysDelay.load());
            return httpResponse(200, json::serialize(json::object{{"keys", json::array{key_.jwk()}}}));
        }
        if (r.target == "/token") {
            std::this_thread::sleep_for(tokenDelay.load());
            // Searches the raw form body, so the code must be followed by another parameter:
            // "code=good-code&..." matches, while "code=good-code2&" does not.
            if (r.body.find("code=" + std::string(kGoodCode) + "&") == std::string::npos)
                return httpResponse(400, R"({"error":"invalid_grant"})", {{"Content-Type", "application/json"}});
            // Real wall-clock seconds, so the ID token is valid for a client that uses the system
            // clock.
            const std::int64_t now =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            const std::string id =
                key_.sign({{"iss", base}, {"aud", kClientID}, {"sub", kSubject}, {"iat", now}, {"exp", now + 3600}});
            // The pre-increment numbers the tokens from "at-1", so no two exchanges share an
            // access token.
            return httpResponse(200,
                                json::serialize(json::object{{"access_token", "at-" + std::to_string(++exchanges)},
                                                             {"token_type", "Bearer"},
                                                             {"expires_in", expiresIn.load()},
                                                             {"id_token", id}}),
                                {{"Content-Type", "application/json"}});
        }
        if (r.target == "/me") {
            std::this_thread::sleep_for(userInfoDelay.load());
            ++userInfoReads;
            json::array groups;
            {
                // Copied under the lock and serialized outside it, which keeps the lock short when
                // setGroups runs at the same time.
                std::lock_guard lock(mu_);
                groups = groups_;
            }
            // Read once, so the test for zero and the length agree; 5 gives the name "nnnnn".
            const std::size_t n = nameBytes;
            return httpResponse(
                200,
                json::serialize(json::object{{"sub", kSubject},
                                             {"email", "iris@example.org"},
                                             {"name", n == 0 ? std::string("Iris") : std::string(n, 'n')},
                                             {"groups", groups}}),
                {{"Content-Type", "application/json"}});
        }
        return httpResponse(404, "");
    }

    SigningKey key_;
    std::mutex mu_;  // guards groups_
    boost::json::array groups_{"tamsel_member"};
    // Declared last: the handler uses key_, mu_ and groups_, which must exist before the server
    // starts and outlive it when it is destroyed.
    LoopbackServer server_;
};

}  // namespace tamsel::testing
