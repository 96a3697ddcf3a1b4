#pragma once
// Subscription components.

#include <string_view>

#include "services/records.hpp"
#include "web/html.hpp"

namespace tamsel::web {

// The reader's standing in a lesson: completed, in progress, or untracked for
// any other value.
void SubscriptionBadge(html::Writer& w, services::SubscriptionStatus status);

}  // namespace tamsel::web
