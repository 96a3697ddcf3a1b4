#pragma once
// The query layer: one method per named SQL statement. A Queries runs every
// statement through its DBTX (the pool, or a transaction through WithTx) and
// keeps no other state, so one Queries serves all threads.
//
// Kinds: :one gives the row (or ErrNoRows), :many the whole list (empty when
// nothing matches, never partial), :each hands each row to a callback as it is
// read (for lists too large to hold whole; the callback's error ends it),
// :exec nothing, :execrows the rows affected.
// Database errors come back unchanged; callers wrap them with their step.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "services/dbgen/dbtx.hpp"
#include "services/dbgen/models.hpp"
#include "services/dbgen/pool.hpp"

namespace tamsel::services::dbgen {

// What an :each statement hands its rows to.
template <class Row>
using RowTaker = std::function<platform::Result<void>(Row)>;

// Argument records, fields in placeholder order.

struct CreateLessonParams {
    std::string Title{};
    std::string Prolog{};
    std::int64_t IsPublic = 0;
    std::int64_t IsPublished = 0;
    std::string ChapterOrder{};
    std::string LastEditedBy{};
    std::string LastEditedAt{};
    std::string CreatedAt{};
};

struct UpdateLessonParams {
    std::string Title{};
    std::string Prolog{};
    std::int64_t IsPublic = 0;
    std::int64_t IsPublished = 0;
    std::string ChapterOrder{};
    std::string LastEditedBy{};
    std::string LastEditedAt{};
    std::int64_t ID = 0;
};

struct LinkLessonTagParams {
    std::int64_t LessonID = 0;
    std::int64_t TagID = 0;
};

struct CreateChapterParams {
    std::int64_t LessonID = 0;
    std::string Title{};
    std::string Body{};
    std::string LastEditedBy{};
    std::string LastEditedAt{};
    std::string CreatedAt{};
};

struct UpdateChapterParams {
    std::string Title{};
    std::string Body{};
    std::string LastEditedBy{};
    std::string LastEditedAt{};
    std::int64_t ID = 0;
};

struct GetChapterBodyParams {
    std::int64_t ID = 0;
    std::int64_t LessonID = 0;
};

struct MoveChapterToLessonParams {
    std::int64_t LessonID = 0;  // the target lesson
    std::string LastEditedBy{};
    std::string LastEditedAt{};
    std::int64_t ID = 0;  // the chapter
};

struct CreateImageParams {
    std::string ID{};
    std::int64_t ChapterID = 0;
    std::string UploadedBy{};
    std::string UploadedAt{};
};

struct CreateAttachmentParams {
    std::string ID{};
    std::int64_t LessonID = 0;
    std::string Filename{};
    std::int64_t SizeBytes = 0;
    std::string UploadedBy{};
    std::string UploadedAt{};
};

struct GetAttachmentParams {
    std::string ID{};
    std::int64_t LessonID = 0;
};

struct DeleteAttachmentParams {
    std::string ID{};
    std::int64_t LessonID = 0;
};

struct CreateLessonSubscriptionParams {
    std::string UserID{};
    std::int64_t LessonID = 0;
    std::string SubscribedAt{};
};

struct GetLessonSubscriptionParams {
    std::string UserID{};
    std::int64_t LessonID = 0;
};

struct CompleteLessonSubscriptionParams {
    std::optional<std::string> CompletedAt{};
    std::string UserID{};
    std::int64_t LessonID = 0;
};

struct DeleteLessonSubscriptionParams {
    std::string UserID{};
    std::int64_t LessonID = 0;
};

struct CompleteSatisfiedLessonSubscriptionsParams {
    std::optional<std::string> CompletedAt{};
    std::int64_t LessonID = 0;
};

struct CreateChapterCompletionParams {
    std::string UserID{};
    std::int64_t ChapterID = 0;
    std::string CompletedAt{};
};

struct ListCompletedChapterIdsParams {
    std::string UserID{};
    std::int64_t LessonID = 0;
};

struct DeleteChapterCompletionsForLessonParams {
    std::string UserID{};
    std::int64_t LessonID = 0;
};

struct GetLessonMirrorBySourceParams {
    std::string SourceUrl{};
    std::int64_t SourceLessonID = 0;
};

struct UpsertLessonMirrorParams {
    std::int64_t LessonID = 0;
    std::string SourceUrl{};
    std::int64_t SourceLessonID = 0;
    std::string MirroredBy{};
    std::string MirroredAt{};
};

struct UpsertUserParams {
    std::string ID{};
    std::string Email{};
    std::string DisplayName{};
    std::string CreatedAt{};
    std::string UpdatedAt{};
};

struct UpdateUserProfileParams {
    std::string Email{};
    std::string DisplayName{};
    std::string UpdatedAt{};
    std::string ID{};
};

struct CreateSessionParams {
    std::string ID{};
    std::string UserID{};
    std::string Groups{};  // JSON array
    std::string CreatedAt{};
    std::string ExpiresAt{};
};

struct CreateTokenParams {
    std::string UserID{};
    std::string TokenHash{};
    std::string CreatedAt{};
    std::string ExpiresAt{};
};

struct RevokeTokenParams {
    std::optional<std::string> RevokedAt{};
    std::int64_t ID = 0;
    std::string UserID{};
};

struct CreateVoucherParams {
    std::int64_t LessonID = 0;
    std::optional<std::string> Code{};
    std::string CodeHash{};
    std::string CreatedBy{};
    std::string CreatedAt{};
    std::optional<std::string> ExpiresAt{};  // nullopt: never expires
};

struct RevokeVoucherParams {
    std::optional<std::string> RevokedAt{};
    std::int64_t ID = 0;
    std::int64_t LessonID = 0;
};

class Queries {
public:
    explicit Queries(DBTX& db) : db_(&db) {}

    // A Queries bound to the transaction; this one keeps its own handle.
    [[nodiscard]] Queries WithTx(Tx& tx) const { return Queries(tx); }

    // Lessons
    platform::Result<Lesson> CreateLesson(const CreateLessonParams& arg) const;
    platform::Result<Lesson> GetLesson(std::int64_t id) const;
    platform::Result<std::vector<Lesson>> ListLessonsAll() const;
    platform::Result<std::vector<Lesson>> ListLessonsAllWithoutProlog() const;  // Prolog empty
    platform::Result<std::vector<LessonTitle>> ListLessonTitles() const;
    platform::Result<std::vector<Lesson>> ListLessonsPublished() const;
    platform::Result<std::vector<Lesson>> ListLessonsPublic() const;
    platform::Result<Lesson> UpdateLesson(const UpdateLessonParams& arg) const;
    platform::Result<void> DeleteLesson(std::int64_t id) const;

    // Tags and lesson-tag links
    platform::Result<std::vector<Tag>> ListTags() const;
    platform::Result<std::vector<Tag>> ListTagsForLesson(std::int64_t lessonID) const;
    platform::Result<std::vector<LessonTagName>> ListLessonTagNames() const;
    platform::Result<Tag> UpsertTag(std::string_view name) const;
    platform::Result<void> LinkLessonTag(const LinkLessonTagParams& arg) const;
    platform::Result<void> UnlinkLessonTags(std::int64_t lessonID) const;
    platform::Result<std::int64_t> CountUnusedTags() const;
    platform::Result<std::int64_t> DeleteUnusedTags() const;

    // Chapters
    platform::Result<Chapter> CreateChapter(const CreateChapterParams& arg) const;
    platform::Result<Chapter> GetChapter(std::int64_t id) const;
    platform::Result<std::vector<Chapter>> ListChaptersByLesson(std::int64_t lessonID) const;
    // Ids and titles of the lesson's chapters, by ascending id.
    platform::Result<std::vector<ChapterTitle>> ListChapterTitlesByLesson(std::int64_t lessonID) const;
    // The body of the chapter when it belongs to the lesson, else ErrNoRows.
    platform::Result<std::string> GetChapterBody(const GetChapterBodyParams& arg) const;
    // The ids of every chapter and of its lesson, by ascending id.
    platform::Result<std::vector<GetChapterBodyParams>> ListChapterKeys() const;
    // The version of the chapter's body when it belongs to the lesson, else ErrNoRows; the body is not read.
    platform::Result<std::int64_t> GetChapterTextVersion(const GetChapterBodyParams& arg) const;
    // The body and its version when the chapter belongs to the lesson, else ErrNoRows.
    platform::Result<ChapterText> GetChapterText(const GetChapterBodyParams& arg) const;
    platform::Result<Chapter> UpdateChapter(const UpdateChapterParams& arg) const;
    platform::Result<void> MoveChapterToLesson(const MoveChapterToLessonParams& arg) const;
    platform::Result<void> DeleteChapter(std::int64_t id) const;

    // Images
    platform::Result<Image> CreateImage(const CreateImageParams& arg) const;
    platform::Result<std::vector<Image>> ListImagesByChapter(std::int64_t chapterID) const;
    platform::Result<std::vector<Image>> ListImagesByLesson(std::int64_t lessonID) const;
    platform::Result<void> DeleteImage(std::string_view id) const;
    // Whether a stored file is named by a row (start-up's sweep of files left behind).
    platform::Result<std::int64_t> CountImagesByID(std::string_view id) const;

    // Attachments
    platform::Result<Attachment> CreateAttachment(const CreateAttachmentParams& arg) const;
    platform::Result<Attachment> GetAttachment(const GetAttachmentParams& arg) const;
    platform::Result<std::vector<Attachment>> ListAttachmentsByLesson(std::int64_t lessonID) const;
    platform::Result<void> DeleteAttachment(const DeleteAttachmentParams& arg) const;
    platform::Result<std::int64_t> CountAttachmentsByID(std::string_view id) const;

    // Lesson subscriptions
    platform::Result<LessonSubscription> CreateLessonSubscription(const CreateLessonSubscriptionParams& arg) const;
    platform::Result<LessonSubscription> GetLessonSubscription(const GetLessonSubscriptionParams& arg) const;
    platform::Result<std::vector<LessonSubscription>> ListLessonSubscriptionsByUser(std::string_view userID) const;
    platform::Result<void> CompleteLessonSubscription(const CompleteLessonSubscriptionParams& arg) const;
    platform::Result<void> DeleteLessonSubscription(const DeleteLessonSubscriptionParams& arg) const;
    platform::Result<void> ReopenCompletedLessonSubscriptions(std::int64_t lessonID) const;
    platform::Result<void> CompleteSatisfiedLessonSubscriptions(
        const CompleteSatisfiedLessonSubscriptionsParams& arg) const;

    // Chapter completions
    platform::Result<void> CreateChapterCompletion(const CreateChapterCompletionParams& arg) const;
    platform::Result<std::vector<std::int64_t>> ListCompletedChapterIds(const ListCompletedChapterIdsParams& arg) const;
    platform::Result<void> DeleteChapterCompletionsForChapter(std::int64_t chapterID) const;
    platform::Result<void> DeleteChapterCompletionsForLesson(const DeleteChapterCompletionsForLessonParams& arg) const;

    // Lesson mirrors
    platform::Result<LessonMirror> GetLessonMirrorBySource(const GetLessonMirrorBySourceParams& arg) const;
    platform::Result<std::vector<LessonMirror>> ListLessonMirrorsBySource(std::string_view sourceUrl) const;
    platform::Result<void> UpsertLessonMirror(const UpsertLessonMirrorParams& arg) const;

    // Users
    platform::Result<User> UpsertUser(const UpsertUserParams& arg) const;
    platform::Result<User> GetUser(std::string_view id) const;
    platform::Result<std::vector<User>> ListUsers() const;
    platform::Result<void> EachUser(const RowTaker<User>& take) const;
    platform::Result<User> UpdateUserProfile(const UpdateUserProfileParams& arg) const;

    // Sessions
    platform::Result<Session> CreateSession(const CreateSessionParams& arg) const;
    platform::Result<Session> GetSession(std::string_view id) const;
    platform::Result<void> DeleteSession(std::string_view id) const;

    // Personal access tokens
    platform::Result<PersonalAccessToken> CreateToken(const CreateTokenParams& arg) const;
    platform::Result<PersonalAccessToken> GetTokenByHash(std::string_view tokenHash) const;
    platform::Result<std::vector<PersonalAccessToken>> ListTokensByUser(std::string_view userID) const;
    platform::Result<void> EachTokenByUser(std::string_view userID, const RowTaker<PersonalAccessToken>& take) const;
    platform::Result<void> RevokeToken(const RevokeTokenParams& arg) const;
    platform::Result<std::int64_t> CountRevokedTokens() const;
    platform::Result<std::int64_t> DeleteRevokedTokens() const;

    // Voucher codes
    platform::Result<VoucherCode> CreateVoucher(const CreateVoucherParams& arg) const;
    platform::Result<VoucherCode> GetVoucherByCodeHash(std::string_view codeHash) const;
    platform::Result<VoucherCode> GetVoucherByID(std::int64_t id) const;
    platform::Result<std::vector<VoucherCode>> ListVouchersByLesson(std::int64_t lessonID) const;
    platform::Result<void> RevokeVoucher(const RevokeVoucherParams& arg) const;
    platform::Result<std::int64_t> CountRevokedVouchers() const;
    platform::Result<std::int64_t> DeleteRevokedVouchers() const;

private:
    DBTX* db_;
};

// The query layer over a handle: the pool, or (through WithTx) a transaction.
inline Queries New(DBTX& db) { return Queries(db); }

}  // namespace tamsel::services::dbgen
