#pragma once
// The web handler set: every browser route is a method of one Handlers object,
// built once at start and shared by all requests. It holds the services and
// identity providers it uses (it owns none of them) and the two per-process
// secrets, which are never stored, so a restart invalidates every CSRF token
// and every voucher unlock cookie.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/lane.hpp"
#include "services/records.hpp"

namespace tamsel::auth {
struct User;
class MockProvider;
class OIDCProvider;
}  // namespace tamsel::auth

namespace tamsel::services {
class SessionService;
class UserService;
class LessonService;
class ChapterService;
class SubscriptionService;
class TokenService;
class VoucherService;
class ImageService;
class AttachmentService;
class MirrorService;
class DuplicateService;
}  // namespace tamsel::services

namespace tamsel::web {

namespace http = platform::http;

// One entry of the catalog's "Continue where you left off" window.
struct ContinueItem {
    std::int64_t LessonID = 0;
    std::string LessonTitle;
    std::int64_t ChapterID = 0;
    std::string ChapterTitle;
    int Done = 0;
    int Total = 0;
};

class Handlers {
public:
    Handlers(const services::SessionService& sessions, const services::UserService& users,
             const services::LessonService& lessons, const services::ChapterService& chapters,
             const services::SubscriptionService& subscriptions, const services::TokenService& tokens,
             const services::VoucherService& vouchers, const services::ImageService& images,
             const services::AttachmentService& attachments, const services::MirrorService* mirror,
             const services::DuplicateService& duplicates, const auth::MockProvider* mock,
             const auth::OIDCProvider* oidc);
    // Routes capture the object, so it neither copies nor moves.
    Handlers(const Handlers&) = delete;
    Handlers& operator=(const Handlers&) = delete;

    // Shared with the rest of the process; set once, never changed.
    const services::SessionService& Sessions;
    const services::UserService& Users;
    const services::LessonService& Lessons;
    const services::ChapterService& Chapters;
    const services::SubscriptionService& Subscriptions;
    const services::TokenService& Tokens;
    const services::VoucherService& Vouchers;
    const services::ImageService& Images;
    const services::AttachmentService& Attachments;
    const services::MirrorService* const Mirror;  // kept for the mirror pages
    const services::DuplicateService& Duplicates;
    const auth::MockProvider* const Mock;  // present exactly in auth mode "mock"
    const auth::OIDCProvider* const OIDC;  // present exactly in auth mode "oidc"

    // Middleware, made once per route at registration. The session middleware
    // puts the signed-in user and the session id into the request (or leaves
    // it anonymous) and never answers; the CSRF middleware refuses
    // state-changing requests from another origin, without a session or
    // without the session's token, with 403.
    [[nodiscard]] http::Handler SessionMiddleware(http::Handler next) const;
    [[nodiscard]] http::Handler CSRFMiddleware(http::Handler next) const;

    // Sign-in and sign-out: GET /login, POST /login/mock, GET /oidc/callback,
    // POST /logout.
    void HandleLoginPage(http::Request& req, http::Response& res) const;
    void HandlePostMockLogin(http::Request& req, http::Response& res) const;
    void HandleOIDCCallback(http::Request& req, http::Response& res) const;
    void HandleLogout(http::Request& req, http::Response& res) const;

    // GET /{$}: the catalog.
    void HandleCatalog(http::Request& req, http::Response& res) const;

    // Reading: GET /lessons/{id} (on to the chapter to continue with, or the
    // page of a lesson without chapters), GET /lessons/{id}/chapters/{chapterId}
    // and its /fragment, POST .../complete; POST /lessons/{id}/subscribe and
    // POST /lessons/{id}/abandon.
    void HandleLessonView(http::Request& req, http::Response& res) const;
    void HandleChapterReading(http::Request& req, http::Response& res) const;
    void HandleChapterReadingFragment(http::Request& req, http::Response& res) const;
    void HandleChapterComplete(http::Request& req, http::Response& res) const;
    void HandleLessonSubscribe(http::Request& req, http::Response& res) const;
    void HandleLessonAbandon(http::Request& req, http::Response& res) const;

    // Lesson administration and chapter editor (administrators only).
    // GET /admin/lessons, GET /lessons/new, POST /lessons, GET /lessons/{id}/edit,
    // PATCH /lessons/{id} (settings autosave), DELETE /lessons/{id},
    // POST /lessons/{id}/duplicate.
    void HandleAdminLessons(http::Request& req, http::Response& res) const;
    void HandleLessonNewPage(http::Request& req, http::Response& res) const;
    void HandleLessonCreate(http::Request& req, http::Response& res) const;
    void HandleLessonEditPage(http::Request& req, http::Response& res) const;
    void HandleLessonUpdate(http::Request& req, http::Response& res) const;
    void HandleLessonDelete(http::Request& req, http::Response& res) const;
    void HandleLessonDuplicate(http::Request& req, http::Response& res) const;
    // POST /lessons/{id}/chapters, GET .../chapters/{chapterId}/edit, POST
    // .../chapters/{chapterId} (autosave), DELETE .../chapters/{chapterId},
    // POST .../move, .../preview and .../images.
    void HandleChapterCreate(http::Request& req, http::Response& res) const;
    void HandleChapterEditFragment(http::Request& req, http::Response& res) const;
    void HandleChapterAutosave(http::Request& req, http::Response& res) const;
    void HandleChapterDelete(http::Request& req, http::Response& res) const;
    void HandleChapterMove(http::Request& req, http::Response& res) const;
    void HandleChapterPreview(http::Request& req, http::Response& res) const;
    void HandleChapterImageUpload(http::Request& req, http::Response& res) const;
    // Answers the chapter editor split of the lesson with the chapter `activeID`
    // active (else the first one), and the move/copy panel out of band.
    void renderChapterEditorSplit(http::Request& req, http::Response& res, std::int64_t lessonID,
                                  std::int64_t activeID) const;
    // Every lesson but `lessonID`, newest first, drafts included: where its
    // chapters may be moved or copied to.
    [[nodiscard]] platform::Result<std::vector<services::Lesson>> moveTargets(std::int64_t lessonID) const;

    // --- Account pages, user administration, maintenance, chapter transfer ---
    // GET /profile and PATCH /profile (autosave): every signed-in user, their
    // own record. GET /profile/tokens, POST /profile/tokens (the raw token is
    // shown in that one answer) and POST /profile/tokens/{id}/revoke:
    // administrators, their own tokens only.
    void HandleProfilePage(http::Request& req, http::Response& res) const;
    void HandleProfileUpdate(http::Request& req, http::Response& res) const;
    void HandleProfileTokensList(http::Request& req, http::Response& res) const;
    void HandleProfileTokenCreate(http::Request& req, http::Response& res) const;
    void HandleProfileTokenRevoke(http::Request& req, http::Response& res) const;
    // Administrators: GET /admin/users, GET /admin/users/{id}/edit and
    // PATCH /admin/users/{id} (autosave).
    void HandleAdminUsers(http::Request& req, http::Response& res) const;
    void HandleAdminUserEditPage(http::Request& req, http::Response& res) const;
    void HandleAdminUserUpdate(http::Request& req, http::Response& res) const;
    // Administrators: GET /admin/maintenance, POST /admin/maintenance/tags and
    // POST /admin/maintenance/revoked.
    void HandleMaintenancePage(http::Request& req, http::Response& res) const;
    void HandleMaintenanceTags(http::Request& req, http::Response& res) const;
    void HandleMaintenanceRevoked(http::Request& req, http::Response& res) const;
    // Administrators: POST /lessons/{id}/chapters/move-to and .../copy-to; a
    // refusal answers 422 with a notice and asks htmx to swap nothing.
    void HandleChapterMoveTo(http::Request& req, http::Response& res) const;
    void HandleChapterCopyTo(http::Request& req, http::Response& res) const;
    // --- end of account, maintenance and transfer handlers ---

    // --- Vouchers and attachments ---
    // GET and POST /vouchers/redeem: an active code sets its unlock cookie and
    // sends the browser to the lesson; any other code goes back to the catalog
    // with the redeem dialog's error. The POST runs without the CSRF check.
    void HandleVoucherRedeem(http::Request& req, http::Response& res) const;
    // Administrators, each answering the lesson's voucher panel:
    // GET /lessons/{id}/vouchers, POST /lessons/{id}/vouchers and
    // POST /lessons/{id}/vouchers/{voucherId}/revoke.
    void HandleAdminVouchersList(http::Request& req, http::Response& res) const;
    void HandleAdminVoucherCreate(http::Request& req, http::Response& res) const;
    void HandleAdminVoucherRevoke(http::Request& req, http::Response& res) const;
    // GET /lessons/{id}/attachments/{attachmentId}: whoever may see the lesson.
    // POST /lessons/{id}/attachments and DELETE
    // /lessons/{id}/attachments/{attachmentId}: administrators, answering the
    // lesson's attachment panel (with a notice when an upload is refused).
    void HandleAttachmentDownload(http::Request& req, http::Response& res) const;
    void HandleAdminAttachmentUpload(http::Request& req, http::Response& res) const;
    void HandleAdminAttachmentDelete(http::Request& req, http::Response& res) const;
    // --- end of voucher and attachment handlers ---

    // --- Lesson mirroring (administrators) ---
    // GET /admin/mirror: the connect form. POST /admin/mirror/connect: the
    // other instance's lessons to tick. POST /admin/mirror: mirrors the ticked
    // lessons one after another and answers their results. The other
    // instance's token travels in the forms only and is never stored.
    void HandleMirrorPage(http::Request& req, http::Response& res) const;
    void HandleMirrorConnect(http::Request& req, http::Response& res) const;
    void HandleMirror(http::Request& req, http::Response& res) const;
    // --- end of mirroring handlers ---

    // The CSRF token of a login session: hex HMAC-SHA256 of the session id.
    [[nodiscard]] std::string CSRFToken(std::string_view sessionID) const;
    [[nodiscard]] bool validCSRFToken(std::string_view sessionID, std::string_view presented) const;
    // CSRFToken of the request's session, "" for an anonymous request.
    [[nodiscard]] std::string csrfTokenFor(const http::Request& req) const;

    // Who reads: signed in (administrator by groups, nothing unlocked) or
    // anonymous (the lessons unlocked by the request's voucher cookies).
    [[nodiscard]] services::Viewer viewerFor(const http::Request& req, const auth::User* user) const;

    // The unlock cookie value of a voucher and its check.
    [[nodiscard]] std::string voucherCookieToken(std::int64_t voucherID) const;
    [[nodiscard]] bool validVoucherCookieToken(std::int64_t voucherID, std::string_view presented) const;
    // Lesson ids of the request's validly signed cookies of active vouchers,
    // in cookie order, duplicates kept.
    [[nodiscard]] std::vector<std::int64_t> unlockedLessonIDs(const http::Request& req) const;

    [[nodiscard]] platform::Result<std::optional<ContinueItem>> continueItemFor(const services::Subscription& sub,
                                                                                const services::Lesson& lesson) const;

private:
    // Admits members of the two groups, records the user, opens a session and
    // sets its cookie, then sends the browser to `next`.
    void completeLogin(http::Response& res, const std::string& next, const auth::User& user) const;

    std::string csrfSecret_;     // 32 random bytes
    std::string voucherSecret_;  // 32 random bytes
    // Where the mirror pages wait for the other instance, so that no worker
    // of the server is held meanwhile (mirror_handlers.cpp sizes it).
    std::unique_ptr<platform::Lane> mirrorLane_;
};

// The lane of the mirror pages' outbound work (mirror_handlers.cpp).
[[nodiscard]] std::unique_ptr<platform::Lane> NewMirrorLane();

// Builds the handler set, drawing the CSRF secret first and the voucher secret
// second. The random source cannot fail here (the platform aborts instead), so
// there is no error to return.
[[nodiscard]] std::unique_ptr<Handlers> NewHandlers(
    const services::SessionService& sessions, const services::UserService& users,
    const services::LessonService& lessons, const services::ChapterService& chapters,
    const services::SubscriptionService& subscriptions, const services::TokenService& tokens,
    const services::VoucherService& vouchers, const services::ImageService& images,
    const services::AttachmentService& attachments, const services::MirrorService* mirror,
    const services::DuplicateService& duplicates, const auth::MockProvider* mock, const auth::OIDCProvider* oidc);

// The request-context slots the session middleware fills, both or neither.
void withUser(http::Request& req, auth::User user);
void withSessionID(http::Request& req, std::string sessionID);
// The signed-in user, nullptr for an anonymous request.
const auth::User* UserFromContext(const http::Request& req);
std::optional<std::string> sessionIDFromContext(const http::Request& req);

// The user of the request, or a 303 to the sign-in page (carrying the path,
// not the query) and nullptr.
const auth::User* requireLogin(const http::Request& req, http::Response& res);
// requireLogin, then administrators only: anyone else gets a 303 to "/".
const auth::User* requireAdmin(const http::Request& req, http::Response& res);

// Random bytes as 2n lower-case hex characters.
std::string randomHex(std::size_t n);

}  // namespace tamsel::web
