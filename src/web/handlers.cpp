/*
 * Builds the handler set and carries the identity of a request from the session middleware to the
 * handlers. The middleware stores the user and the session id in typed request slots; the lookups
 * below read them back, and an empty slot means an anonymous request. The login and administrator
 * guards build on those lookups and answer with a redirect themselves when they refuse. CSRF
 * tokens are derived from the session id and a secret drawn at construction, so they need no
 * storage.
 */
#include "web/handlers.hpp"

#include "auth/user.hpp"
#include "platform/crypto.hpp"
#include "web/frame.hpp"

namespace tamsel::web {

namespace {

// Slot types of their own, so nothing another module keeps in a request can
// be mistaken for them.
struct UserSlot {
    auth::User user;
};
struct SessionIDSlot {
    std::string id;
};

// As long as a SHA-256 digest, the hash under the HMAC that csrfSecret_ keys.
constexpr std::size_t kSecretBytes = 32;

}  // namespace

// Services are held by reference and providers by pointer, so they must outlive this object.
// Members are initialised in the order the class declares them, whatever the order of this list;
// that declaration order is what draws the CSRF secret before the voucher secret.
Handlers::Handlers(const services::SessionService& sessions, const services::UserService& users,
                   const services::LessonService& lessons, const services::ChapterService& chapters,
                   const services::SubscriptionService& subscriptions, const services::TokenService& tokens,
                   const services::VoucherService& vouchers, const services::ImageService& images,
                   const services::AttachmentService& attachments, const services::MirrorService* mirror,
                   const services::DuplicateService& duplicates, const auth::MockProvider* mock,
                   const auth::OIDCProvider* oidc)
    : Sessions(sessions),
      Users(users),
      Lessons(lessons),
      Chapters(chapters),
      Subscriptions(subscriptions),
      Tokens(tokens),
      Vouchers(vouchers),
      Images(images),
      Attachments(attachments),
      Mirror(mirror),
      Duplicates(duplicates),
      Mock(mock),
      OIDC(oidc),
      csrfSecret_(platform::randomBytes(kSecretBytes)),
      voucherSecret_(platform::randomBytes(kSecretBytes)),
      mirrorLane_(NewMirrorLane()) {}

std::unique_ptr<Handlers> NewHandlers(const services::SessionService& sessions, const services::UserService& users,
                                      const services::LessonService& lessons, const services::ChapterService& chapters,
                                      const services::SubscriptionService& subscriptions,
                                      const services::TokenService& tokens, const services::VoucherService& vouchers,
                                      const services::ImageService& images,
                                      const services::AttachmentService& attachments,
                                      const services::MirrorService* mirror,
                                      const services::DuplicateService& duplicates, const auth::MockProvider* mock,
                                      const auth::OIDCProvider* oidc) {
    // Constructed in place on the heap, so the address that routes capture stays the same when the
    // unique_ptr is moved.
    return std::make_unique<Handlers>(sessions, users, lessons, chapters, subscriptions, tokens, vouchers, images,
                                      attachments, mirror, duplicates, mock, oidc);
}

void withUser(http::Request& req, auth::User user) { req.set(UserSlot{std::move(user)}); }

void withSessionID(http::Request& req, std::string sessionID) { req.set(SessionIDSlot{std::move(sessionID)}); }

const auth::User* UserFromContext(const http::Request& req) {
    const auto* slot = req.get<UserSlot>();
    // The pointer leads into the request's own slot, so it must not be kept beyond the request.
    return slot ? &slot->user : nullptr;
}

std::optional<std::string> sessionIDFromContext(const http::Request& req) {
    const auto* slot = req.get<SessionIDSlot>();
    if (!slot) return std::nullopt;
    return slot->id;
}

const auth::User* requireLogin(const http::Request& req, http::Response& res) {
    const auto* user = UserFromContext(req);
    // 303 makes the browser fetch the sign-in page with GET even after a POST. The answer is
    // already set when nullptr is returned, so the caller must simply return.
    if (!user) res.redirect(303, "/login?next=" + safeNextEscaped(req.path));
    return user;
}

const auth::User* requireAdmin(const http::Request& req, http::Response& res) {
    const auto* user = requireLogin(req, res);
    // requireLogin has already written its redirect to the sign-in page here; a second one would
    // send an anonymous visitor to "/" instead.
    if (!user) return nullptr;
    if (!user->IsAdmin()) {
        res.redirect(303, "/");
        return nullptr;
    }
    return user;
}

std::string Handlers::CSRFToken(std::string_view sessionID) const {
    // The same session gives the same token for as long as the process runs, so several open pages
    // can all use it. The 32-byte digest becomes 64 hex characters.
    return platform::hexEncode(platform::hmacSHA256(csrfSecret_, sessionID));
}

bool Handlers::validCSRFToken(std::string_view sessionID, std::string_view presented) const {
    // The expected token is computed afresh and compared in constant time, so that the time taken
    // does not tell how much of a guess was right.
    return platform::constantTimeEqual(CSRFToken(sessionID), presented);
}

std::string Handlers::csrfTokenFor(const http::Request& req) const {
    auto id = sessionIDFromContext(req);
    return id ? CSRFToken(*id) : std::string();
}

services::Viewer Handlers::viewerFor(const http::Request& req, const auth::User* user) const {
    // For a signed-in user the voucher cookies are not even read: a lesson unlocked before signing
    // in is not listed as unlocked afterwards.
    if (user) return services::Viewer{.authenticated = true, .admin = user->IsAdmin(), .unlocked = {}};
    return services::Viewer{.authenticated = false, .admin = false, .unlocked = unlockedLessonIDs(req)};
}

// `n` counts bytes, not characters: randomHex(16) returns 32 characters.
std::string randomHex(std::size_t n) { return platform::hexEncode(platform::randomBytes(n)); }

}  // namespace tamsel::web
