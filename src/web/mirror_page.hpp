#pragma once
// The mirror pages: the connect form, the other instance's lessons with a
// check box each, and the results of a run. The lesson list carries the base
// URL and the other instance's token back in hidden fields, so the server
// keeps nothing between the posts.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "services/mirror.hpp"
#include "web/html.hpp"
#include "web/layout.hpp"

namespace tamsel::web {

// The whole page; its connect form fills "#mirror-lessons".
void MirrorPage(html::Writer& w, std::string_view csrfToken, const std::optional<NavUser>& nav);

// The remote lessons to tick, in the source's order, with an empty
// "#mirror-results" (the lesson form's target) after them.
void MirrorLessonsFragment(html::Writer& w, std::string_view baseURL, std::string_view csrfToken,
                           std::string_view remoteToken, std::span<const services::RemoteLesson> lessons);

// One line per mirrored lesson and per failure, in run order, then a notice.
void MirrorResultsFragment(html::Writer& w, std::span<const services::MirrorResult> results,
                           std::span<const std::string> failures);

// "created as a draft: 3 chapters, 2 images, 1 attachments", or "overridden:
// ...", and " (n images missing on the source were skipped)" when some were.
[[nodiscard]] std::string mirrorSummary(const services::MirrorResult& result);

}  // namespace tamsel::web
