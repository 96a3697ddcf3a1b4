#pragma once
// The maintenance page: one card per clean-up, each showing how many rows it
// would remove and a button that asks before it removes them. Each card is
// also the whole answer of its own clean-up, which replaces it in place.

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/html.hpp"
#include "web/layout.hpp"

namespace tamsel::web {

void MaintenancePage(html::Writer& w, std::int64_t unusedTags, std::int64_t revoked, std::string_view csrfToken,
                     const std::optional<NavUser>& nav);

// Id "maintenance-tags": tags no lesson uses. The button is disabled at 0.
void UnusedTagsCard(html::Writer& w, std::int64_t count);

// Id "maintenance-revoked": revoked tokens and vouchers together.
void RevokedCard(html::Writer& w, std::int64_t count);

}  // namespace tamsel::web
