#pragma once
// The REST API's operations over the domain services. Built once at start by
// the application, which sets every field to the process's one service of that
// kind; it keeps no state of its own.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/gen.hpp"

namespace tamsel::services {
class LessonService;
class ChapterService;
class SubscriptionService;
class UserService;
class TokenService;
class VoucherService;
class ImageService;
class AttachmentService;
class DuplicateService;
}  // namespace tamsel::services

namespace tamsel::api {

class Server final : public ServerInterface {
public:
    const services::LessonService* Lessons = nullptr;
    const services::ChapterService* Chapters = nullptr;
    const services::SubscriptionService* Subscriptions = nullptr;
    const services::UserService* Users = nullptr;
    const services::TokenService* Tokens = nullptr;
    const services::VoucherService* Vouchers = nullptr;
    const services::ImageService* Images = nullptr;
    const services::AttachmentService* Attachments = nullptr;
    const services::DuplicateService* Duplicates = nullptr;

    void ListLessons(Req&, Res&, const ListLessonsParams& params) override;
    void CreateLesson(Req&, Res&) override;
    void DeleteLesson(Req&, Res&, std::int64_t lessonId) override;
    void GetLesson(Req&, Res&, std::int64_t lessonId) override;
    void UpdateLesson(Req&, Res&, std::int64_t lessonId) override;
    void ListAttachments(Req&, Res&, std::int64_t lessonId) override;
    void UploadAttachment(Req&, Res&, std::int64_t lessonId) override;
    void DeleteAttachment(Req&, Res&, std::int64_t lessonId, const std::string& attachmentId) override;
    void DownloadAttachment(Req&, Res&, std::int64_t lessonId, const std::string& attachmentId) override;
    void ListChapters(Req&, Res&, std::int64_t lessonId) override;
    void CreateChapter(Req&, Res&, std::int64_t lessonId) override;
    void DeleteChapter(Req&, Res&, std::int64_t lessonId, std::int64_t chapterId) override;
    void GetChapter(Req&, Res&, std::int64_t lessonId, std::int64_t chapterId) override;
    void UpdateChapter(Req&, Res&, std::int64_t lessonId, std::int64_t chapterId) override;
    void CompleteChapter(Req&, Res&, std::int64_t lessonId, std::int64_t chapterId) override;
    void UploadChapterImage(Req&, Res&, std::int64_t lessonId, std::int64_t chapterId) override;
    void MoveChapterToLesson(Req&, Res&, std::int64_t lessonId, std::int64_t chapterId) override;
    void DuplicateLesson(Req&, Res&, std::int64_t lessonId) override;
    void AbandonLessonSubscription(Req&, Res&, std::int64_t lessonId) override;
    void GetLessonSubscription(Req&, Res&, std::int64_t lessonId) override;
    void CreateLessonSubscription(Req&, Res&, std::int64_t lessonId) override;
    void ListVouchers(Req&, Res&, std::int64_t lessonId) override;
    void CreateVoucher(Req&, Res&, std::int64_t lessonId) override;
    void RevokeVoucher(Req&, Res&, std::int64_t lessonId, std::int64_t voucherId) override;
    void ListTags(Req&, Res&) override;
    void ListTokens(Req&, Res&) override;
    void CreateToken(Req&, Res&) override;
    void RevokeToken(Req&, Res&, std::int64_t tokenId) override;
    void ListUsers(Req&, Res&) override;
    void GetUser(Req&, Res&, const std::string& userId) override;
    void UpdateUser(Req&, Res&, const std::string& userId) override;

private:
    // True when the caller may see the lesson; otherwise the answer (404, or
    // 500 for another failure) is written and the operation must stop.
    bool checkLessonVisible(const Req& req, Res& res, std::int64_t lessonId) const;
};

// How much of its body each operation reads before it runs, for
// ServerOptions::BodyLimit: the two uploads their request caps
// (services/upload_limits.hpp), every other operation one JSON body.
std::function<std::int64_t(std::string_view)> BodyLimits(const services::AttachmentService& attachments);

}  // namespace tamsel::api
