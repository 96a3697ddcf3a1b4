#pragma once
// The records the services hand to the web pages, the REST API and the mirror
// client. Plain values: none refers to a service or to the database.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"

namespace tamsel::services {

using platform::Instant;

struct Lesson {
    std::int64_t ID = 0;
    std::string Title{};
    std::string Prolog{};
    bool IsPublic = false;
    bool IsPublished = false;
    std::vector<std::int64_t> ChapterOrder{};  // as stored; may name foreign or repeated ids
    std::vector<std::string> Tags{};           // ascending byte order
    std::string LastEditedBy{};
    Instant LastEditedAt{};
    Instant CreatedAt{};
};

struct Chapter {
    std::int64_t ID = 0;
    std::int64_t LessonID = 0;
    std::string Title{};
    std::string Body{};
    std::string LastEditedBy{};
    Instant LastEditedAt{};
    Instant CreatedAt{};
};

struct Attachment {
    std::string ID{};  // random file name under the attachment directory
    std::int64_t LessonID = 0;
    std::string Filename{};  // sanitised display name
    std::int64_t SizeBytes = 0;
    std::string UploadedBy{};
    Instant UploadedAt{};

    // The browser's download route: "/lessons/<lesson id>/attachments/<id>".
    [[nodiscard]] std::string Path() const;
};

struct Image {
    std::string ID{};  // random file name with its extension
    std::int64_t ChapterID = 0;
    std::string UploadedBy{};
    Instant UploadedAt{};

    // "/img/" + ID: where the file is served and what chapter bodies link.
    [[nodiscard]] std::string Path() const;
};

// The stored user (not the signed-in identity of the auth module).
struct User {
    std::string ID{};  // the identity provider's subject
    std::string Email{};
    std::string DisplayName{};
    Instant CreatedAt{};
    Instant UpdatedAt{};
};

// A personal access token as its owner sees it: neither owner nor hash.
struct Token {
    std::int64_t ID = 0;
    Instant CreatedAt{};
    Instant ExpiresAt{};
    std::optional<Instant> RevokedAt{};
};

struct Voucher {
    std::int64_t ID = 0;
    std::int64_t LessonID = 0;
    std::optional<std::string> Code{};  // absent for vouchers whose code was never stored
    std::string CreatedBy{};
    Instant CreatedAt{};
    std::optional<Instant> ExpiresAt{};  // absent: never expires
    std::optional<Instant> RevokedAt{};

    // Not revoked, and no expiry or an expiry strictly after `now`.
    [[nodiscard]] bool Active(Instant now) const;
};

// A reader's standing in one lesson. An anonymous reader's empty record has
// None, whose text is empty.
enum class SubscriptionStatus { None, Untracked, InProgress, Completed };

// The status as JSON and the pages write it: "untracked", "inProgress",
// "completed" ("" for None).
[[nodiscard]] std::string_view statusText(SubscriptionStatus status);

struct Subscription {
    SubscriptionStatus Status = SubscriptionStatus::None;
    std::vector<std::int64_t> CompletedChapterIDs{};  // never null in JSON
};

// A login session.
struct Session {
    std::string ID{};
    std::string UserID{};
    std::vector<std::string> Groups{};  // snapshot taken at sign-in
    Instant ExpiresAt{};
};

// The argument of a lesson update: an absent field keeps the stored value, a
// present one replaces it (also when empty).
struct LessonPatch {
    std::optional<std::string> Title{};
    std::optional<std::string> Prolog{};
    std::optional<bool> IsPublic{};
    std::optional<bool> IsPublished{};
    std::optional<std::vector<std::int64_t>> ChapterOrder{};
    std::optional<std::vector<std::string>> Tags{};
    // The settings version (lessonSettingsVersion) the patch was made from;
    // when given and no longer the stored one, nothing is written and the
    // update fails with ErrConflict.
    std::optional<std::string> BasedOn{};
};

// The answer of an update that may find nothing to change: `changed` is false
// when nothing was written.
template <class T>
struct Updated {
    T value{};
    bool changed = false;
};

// Who reads a lesson: signed in, administrator, and the lessons unlocked by an
// anonymous browser's voucher cookies (always empty for signed-in readers and
// API callers).
struct Viewer {
    bool authenticated = false;
    bool admin = false;
    std::vector<std::int64_t> unlocked{};
};

// The visibility rule: administrators see everything; everyone else sees only
// published lessons, and then when signed in, when the lesson is public, or when
// it is unlocked.
[[nodiscard]] bool visible(std::int64_t lessonID, bool isPublic, bool isPublished, const Viewer& viewer);

}  // namespace tamsel::services
