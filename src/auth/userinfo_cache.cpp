/*
 * Serves user records from a list in store order with a hash index into it, so lookup goes by
 * token and eviction takes the front. The public methods take the lock themselves; the private
 * erase expects it held and keeps list, index and byte count in step. A lookup does not move an
 * entry, so age counts from its store.
 */
#include "auth/userinfo_cache.hpp"

namespace tamsel::auth {

namespace {

// The memory of one entry: its texts, and what the list, the index and the
// strings themselves take around them.
constexpr std::size_t kEntryOverhead = 256;

std::size_t entryBytes(const std::string& token, const User& u) {
    std::size_t n = kEntryOverhead + token.size() + u.Sub.size() + u.Email.size() + u.DisplayName.size();
    for (const auto& g : u.Groups) n += sizeof(std::string) + g.size();
    return n;
}

}  // namespace

void UserInfoCache::erase(Entries::iterator it) {
    // The index key views the token inside the list node, so the index entry must go before the
    // node does.
    byToken_.erase(it->token);
    bytes_ -= it->bytes;
    entries_.erase(it);
}

std::optional<User> UserInfoCache::find(std::string_view accessToken, platform::Instant now) {
    std::lock_guard lock(mu_);
    auto it = byToken_.find(accessToken);
    if (it == byToken_.end()) return std::nullopt;
    if (now > it->second->expiresAt) {
        erase(it->second);
        return std::nullopt;
    }
    return it->second->user;
}

void UserInfoCache::store(const std::string& accessToken, platform::Instant expiresAt, const User& user,
                          platform::Instant now) {
    const std::size_t size = entryBytes(accessToken, user);
    std::lock_guard lock(mu_);
    if (auto it = byToken_.find(accessToken); it != byToken_.end()) erase(it->second);
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->expiresAt < now) erase(it);
        it = next;
    }
    // A record that cannot fit has still displaced the former one of its token, erased above.
    if (size > budget_.bytes || budget_.entries == 0) return;
    while (!entries_.empty() && (entries_.size() + 1 > budget_.entries || bytes_ + size > budget_.bytes))
        erase(entries_.begin());
    entries_.push_back(Entry{accessToken, user, expiresAt, size});
    byToken_.emplace(entries_.back().token, std::prev(entries_.end()));
    bytes_ += size;
}

std::size_t UserInfoCache::entries() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::size_t UserInfoCache::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

}  // namespace tamsel::auth
