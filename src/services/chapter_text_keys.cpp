/*
 * Collects the SHA-256 digests of the chapter bodies in a set, so equal bodies share one key.
 */
#include "services/chapter_text_keys.hpp"

#include "platform/crypto.hpp"

namespace tamsel::services {

platform::Result<std::unordered_set<std::string>> chapterTextKeys(const dbgen::Queries& q) {
    std::unordered_set<std::string> keys;
    for (const auto& chapter : TRY(q.ListChapterKeys())) {
        auto body = q.GetChapterBody(chapter);
        if (!body) {
            if (is(body.error(), dbgen::ErrNoRows)) continue;  // deleted or moved since it was listed
            // A partial set would lack the keys of existing chapters, so other errors end the
            // walk.
            return platform::fail(std::move(body).error());
        }
        keys.insert(platform::sha256(*body));
    }
    return keys;
}

}  // namespace tamsel::services
