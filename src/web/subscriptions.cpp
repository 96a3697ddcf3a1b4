#include "web/subscriptions.hpp"

#include "services/records.hpp"

namespace tamsel::web {

void SubscriptionBadge(html::Writer& w, std::string_view status) {
    if (status == services::StatusCompleted) {
        w.raw(R"(<span class="badge complete" title="Completed">●</span>)");
    } else if (status == services::StatusInProgress) {
        w.raw(R"(<span class="badge progress" title="In progress">◐</span>)");
    } else {
        w.raw(R"(<span class="badge untracked" title="Untracked">○</span>)");
    }
}

}  // namespace tamsel::web
