/*
 * Builds the links and status text of the plain records and decides, from the values passed in
 * alone, whether a voucher still counts and whether a reader may see a lesson.
 */
#include "services/records.hpp"

#include <algorithm>

#include "platform/links.hpp"

namespace tamsel::services {

std::string Attachment::Path() const { return platform::linkPath("/lessons/", LessonID, "/attachments/", ID); }

std::string Image::Path() const { return platform::linkPath("/img/", ID); }

std::string_view statusText(SubscriptionStatus status) {
    switch (status) {
        case SubscriptionStatus::Untracked: return "untracked";
        case SubscriptionStatus::InProgress: return "inProgress";
        case SubscriptionStatus::Completed: return "completed";
        case SubscriptionStatus::None: break;
    }
    return "";
}

bool Voucher::Active(Instant now) const {
    // Revocation wins whatever the expiry. Only the presence of the stamp is tested, so even one
    // later than `now` makes the voucher inactive.
    if (RevokedAt) return false;
    return !ExpiresAt || *ExpiresAt > now;
}

bool visible(std::int64_t lessonID, bool isPublic, bool isPublished, const Viewer& viewer) {
    if (viewer.admin) return true;
    if (!isPublished) return false;
    return viewer.authenticated || isPublic || std::ranges::find(viewer.unlocked, lessonID) != viewer.unlocked.end();
}

}  // namespace tamsel::services
