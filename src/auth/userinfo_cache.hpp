#pragma once
// The people read from the provider's user-info endpoint, kept per access
// token until that token expires, so that a sign-in with a token already seen
// costs no request. Anyone with an account at the provider can sign in as
// often as they like, with answers of up to the provider's size limit, so the
// cache has a budget in entries and in bytes and makes room by dropping its
// oldest entries: a miss costs only one more user-info request.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/user.hpp"
#include "platform/time.hpp"

namespace tamsel::auth {

class UserInfoCache {
public:
    struct Budget {
        std::size_t entries;
        std::size_t bytes;
    };
    // About a thousand people of ordinary names signed in within their tokens'
    // lifetime fit several times over.
    static constexpr Budget kBudget{.entries = 4096, .bytes = std::size_t{8} << 20};

    explicit UserInfoCache(Budget budget = kBudget) : budget_(budget) {}

    // The record kept for `accessToken` while `now` is not after its expiry
    // (still good at exactly that instant). An expired entry is dropped.
    [[nodiscard]] std::optional<User> find(std::string_view accessToken, platform::Instant now);

    // Keeps `user` for `accessToken` until `expiresAt`, in place of any record
    // of the same token. Entries expired at `now` go, then the oldest ones
    // until the budget holds; a record larger than the whole budget is not kept.
    void store(const std::string& accessToken, platform::Instant expiresAt, const User& user, platform::Instant now);

    // What the budget counts, as it stands.
    [[nodiscard]] std::size_t entries() const;
    [[nodiscard]] std::size_t bytes() const;

private:
    struct Entry {
        std::string token;
        User user;
        platform::Instant expiresAt;
        std::size_t bytes;
    };
    using Entries = std::list<Entry>;

    void erase(Entries::iterator it);

    const Budget budget_;
    mutable std::mutex mu_;  // guards everything below
    Entries entries_;        // oldest first
    std::unordered_map<std::string_view, Entries::iterator> byToken_;
    std::size_t bytes_ = 0;
};

}  // namespace tamsel::auth
