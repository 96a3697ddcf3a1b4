#pragma once
// Row records: one per table whose whole rows a statement returns, fields in
// column order. Values are as stored: flags are 0/1, lists are JSON text, times
// are stored-time text, nullable texts are std::optional.

#include <cstdint>
#include <optional>
#include <string>

namespace tamsel::services::dbgen {

struct Lesson {
    std::int64_t ID = 0;
    std::string Title{};
    std::string Prolog{};
    std::int64_t IsPublic = 0;
    std::int64_t IsPublished = 0;
    std::string ChapterOrder{};  // JSON array of chapter ids
    std::string LastEditedBy{};
    std::string LastEditedAt{};
    std::string CreatedAt{};
};

struct Chapter {
    std::int64_t ID = 0;
    std::int64_t LessonID = 0;
    std::string Title{};
    std::string Body{};
    std::string LastEditedBy{};
    std::string LastEditedAt{};
    std::string CreatedAt{};
};

// The two columns of a lesson that a choice among all lessons shows.
struct LessonTitle {
    std::int64_t ID = 0;
    std::string Title{};
};

// A chapter's body and the number that names it as it stands (new at every
// change of the body, never given twice).
struct ChapterText {
    std::int64_t Version = 0;
    std::string Body{};
};

// The two columns of a chapter that a lesson's chapter list shows.
struct ChapterTitle {
    std::int64_t ID = 0;
    std::string Title{};
};

struct Tag {
    std::int64_t ID = 0;
    std::string Name{};
};

// One tag of one lesson: a lesson list reads every lesson's tags at once.
struct LessonTagName {
    std::int64_t LessonID = 0;
    std::string Name{};
};

struct Image {
    std::string ID{};  // file name
    std::int64_t ChapterID = 0;
    std::string UploadedBy{};
    std::string UploadedAt{};
};

struct Attachment {
    std::string ID{};  // file name
    std::int64_t LessonID = 0;
    std::string Filename{};
    std::int64_t SizeBytes = 0;
    std::string UploadedBy{};
    std::string UploadedAt{};
};

struct LessonSubscription {
    std::string UserID{};
    std::int64_t LessonID = 0;
    std::string SubscribedAt{};
    std::optional<std::string> CompletedAt{};
};

struct LessonMirror {
    std::int64_t LessonID = 0;
    std::string SourceUrl{};
    std::int64_t SourceLessonID = 0;
    std::string MirroredBy{};
    std::string MirroredAt{};
};

struct User {
    std::string ID{};
    std::string Email{};
    std::string DisplayName{};
    std::string CreatedAt{};
    std::string UpdatedAt{};
};

struct Session {
    std::string ID{};
    std::string UserID{};
    std::string Groups{};  // JSON array of group names
    std::string CreatedAt{};
    std::string ExpiresAt{};
};

struct PersonalAccessToken {
    std::int64_t ID = 0;
    std::string UserID{};
    std::string TokenHash{};
    std::string CreatedAt{};
    std::string ExpiresAt{};
    std::optional<std::string> RevokedAt{};
};

struct VoucherCode {
    std::int64_t ID = 0;
    std::int64_t LessonID = 0;
    std::string CodeHash{};
    std::string CreatedBy{};
    std::string CreatedAt{};
    std::optional<std::string> ExpiresAt{};  // nullopt: never expires
    std::optional<std::string> RevokedAt{};
    std::optional<std::string> Code{};  // nullopt for vouchers made before codes were stored
};

}  // namespace tamsel::services::dbgen
