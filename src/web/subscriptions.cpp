/*
 * Writes one of three fixed badge spans for a status; glyph, class and title change together, so
 * the state can be read without colour.
 */
#include "web/subscriptions.hpp"

#include "services/records.hpp"

namespace tamsel::web {

void SubscriptionBadge(html::Writer& w, services::SubscriptionStatus status) {
    if (status == services::SubscriptionStatus::Completed) {
        w.raw(R"(<span class="badge complete" title="Completed">●</span>)");
    } else if (status == services::SubscriptionStatus::InProgress) {
        w.raw(R"(<span class="badge progress" title="In progress">◐</span>)");
    } else {
        // Any value without a branch above lands here.
        w.raw(R"(<span class="badge untracked" title="Untracked">○</span>)");
    }
}

}  // namespace tamsel::web
