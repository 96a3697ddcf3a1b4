#pragma once
// The catalog: lesson cards, the tag bar and the continue-reading window.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "services/records.hpp"
#include "web/handlers.hpp"
#include "web/html.hpp"
#include "web/layout.hpp"
#include "web/page_pieces.hpp"

namespace tamsel::web {

// Lesson id to the signed-in reader's status; empty for anonymous visitors.
using StatusByLesson = std::map<std::int64_t, services::SubscriptionStatus>;

// A sink (web/page_pieces.hpp) takes the lesson cards in pieces.
void CatalogFullPage(html::Writer& w, std::span<const services::Lesson> lessons, std::string_view currentTag,
                     std::span<const std::string> tags, const StatusByLesson& status,
                     std::span<const ContinueItem> items, std::string_view csrfToken,
                     const std::optional<NavUser>& user, const PageSink& sink = {});

void CatalogPage(html::Writer& w, std::span<const services::Lesson> lessons, std::string_view currentTag,
                 std::span<const std::string> tags, const StatusByLesson& status, std::span<const ContinueItem> items,
                 const PageSink& sink = {});

// "%d of %d chapters", no singular form.
std::string continueProgressText(const ContinueItem& item);

void ContinueWindow(html::Writer& w, std::span<const ContinueItem> items);

// `status` is none when the map holds no entry for the lesson.
void LessonCard(html::Writer& w, const services::Lesson& lesson, const services::SubscriptionStatus* status);

// The draft badge for an unpublished lesson, else the public badge for a
// public one, else nothing.
void VisibilityBadges(html::Writer& w, bool isPublic, bool isPublished);

}  // namespace tamsel::web
