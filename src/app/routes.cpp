// Every route of the system, in registration order.
#include "api/auth.hpp"
#include "api/gen.hpp"
#include "api/server.hpp"
#include "api/swagger.hpp"
#include "app/app.hpp"
#include "platform/embedded.hpp"
#include "services/files.hpp"
#include "services/upload_limits.hpp"

namespace tamsel::app {

namespace http = platform::http;
using platform::Result;

// The session middleware is the outer layer and gets the request first; the CSRF middleware runs
// inside it and the handler last. Swapping the two would run the CSRF step before the session
// step.
http::Handler App::wrapWeb(http::Handler h) const {
    return web_->SessionMiddleware(web_->CSRFMiddleware(std::move(h)));
}

// Fills mux_ in three steps: the table below, then the REST API, then the Swagger UI. The first
// registration that fails ends the method with its error, and what was registered before it stays
// in mux_. Handlers built here capture this or the raw pointer inside web_, so the App must stay
// at its address and keep web_ for as long as mux_ serves requests.
Result<void> App::routes(const services::TokenService& tokens, const services::ImageService& images) {
    // How much of its body a route reads before its handler runs: the body is
    // gathered behind the middleware (so a refused request costs none of it)
    // and at most this much plus one byte of it is kept. The two uploads take
    // theirs from services/upload_limits.hpp, as their handlers' upload reader does.
    const std::int64_t attachmentRequest = services::attachmentRequestBytes(services_->attachments);
    using Method = void (web::Handlers::*)(http::Request&, http::Response&) const;
    // None registers the handler bare, with no session, no CSRF step and no body wrapper. Web puts
    // session and CSRF around it, SessionOnly the session alone, which two POST routes in the
    // table use.
    enum class Chain { None, Web, SessionOnly };
    // A row fills either page or handler. If both were set, page would win, because the loop below
    // overwrites the handler when page is not null.
    struct Route {
        const char* pattern;
        Chain chain;
        Method page = nullptr;                    // a method of the web handler set, or
        http::Handler handler = {};               // a handler of its own
        // It is also unused for Chain::None, whose rows get no body wrapper. A row that sets it
        // has to write {} for handler first, as the two uploads do.
        std::int64_t body = http::kMaxFormBytes;  // ignored for GET
    };
    using H = web::Handlers;
    const Route table[] = {
        {"GET /healthz", Chain::None, nullptr, [this](http::Request& q, http::Response& s) { handleHealthz(q, s); }},
        {"GET /static/", Chain::None, nullptr, http::fileServerEmbedded(platform::embedded::staticTree())},
        {"GET /img/", Chain::None, nullptr,
         http::stripPrefix("/img/", http::fileServerDir(images.Dir(), std::string(services::kPartialSuffix)))},
        {"GET /login", Chain::Web, &H::HandleLoginPage},
        {"POST /login/mock", Chain::SessionOnly, &H::HandlePostMockLogin},
        {"GET /oidc/callback", Chain::Web, &H::HandleOIDCCallback},
        {"POST /logout", Chain::Web, &H::HandleLogout},
        {"GET /{$}", Chain::Web, &H::HandleCatalog},
        {"GET /lessons/new", Chain::Web, &H::HandleLessonNewPage},
        {"POST /lessons", Chain::Web, &H::HandleLessonCreate},
        {"GET /lessons/{id}", Chain::Web, &H::HandleLessonView},
        {"GET /lessons/{id}/edit", Chain::Web, &H::HandleLessonEditPage},
        {"PATCH /lessons/{id}", Chain::Web, &H::HandleLessonUpdate},
        {"DELETE /lessons/{id}", Chain::Web, &H::HandleLessonDelete},
        {"POST /lessons/{id}/duplicate", Chain::Web, &H::HandleLessonDuplicate},
        {"POST /lessons/{id}/subscribe", Chain::Web, &H::HandleLessonSubscribe},
        {"POST /lessons/{id}/abandon", Chain::Web, &H::HandleLessonAbandon},
        {"GET /admin/lessons", Chain::Web, &H::HandleAdminLessons},
        {"GET /admin/maintenance", Chain::Web, &H::HandleMaintenancePage},
        {"POST /admin/maintenance/tags", Chain::Web, &H::HandleMaintenanceTags},
        {"POST /admin/maintenance/revoked", Chain::Web, &H::HandleMaintenanceRevoked},
        {"GET /admin/mirror", Chain::Web, &H::HandleMirrorPage},
        {"POST /admin/mirror/connect", Chain::Web, &H::HandleMirrorConnect},
        {"POST /admin/mirror", Chain::Web, &H::HandleMirror},
        {"GET /lessons/{id}/vouchers", Chain::Web, &H::HandleAdminVouchersList},
        {"POST /lessons/{id}/vouchers", Chain::Web, &H::HandleAdminVoucherCreate},
        {"POST /lessons/{id}/vouchers/{voucherId}/revoke", Chain::Web, &H::HandleAdminVoucherRevoke},
        {"GET /lessons/{id}/attachments/{attachmentId}", Chain::Web, &H::HandleAttachmentDownload},
        {"POST /lessons/{id}/attachments", Chain::Web, &H::HandleAdminAttachmentUpload, {}, attachmentRequest},
        {"DELETE /lessons/{id}/attachments/{attachmentId}", Chain::Web, &H::HandleAdminAttachmentDelete},
        {"GET /vouchers/redeem", Chain::Web, &H::HandleVoucherRedeem},
        {"POST /vouchers/redeem", Chain::SessionOnly, &H::HandleVoucherRedeem},
        {"POST /lessons/{id}/chapters", Chain::Web, &H::HandleChapterCreate},
        {"POST /lessons/{id}/chapters/move-to", Chain::Web, &H::HandleChapterMoveTo},
        {"POST /lessons/{id}/chapters/copy-to", Chain::Web, &H::HandleChapterCopyTo},
        {"GET /lessons/{id}/chapters/{chapterId}/edit", Chain::Web, &H::HandleChapterEditFragment},
        {"GET /lessons/{id}/chapters/{chapterId}", Chain::Web, &H::HandleChapterReading},
        {"GET /lessons/{id}/chapters/{chapterId}/fragment", Chain::Web, &H::HandleChapterReadingFragment},
        {"POST /lessons/{id}/chapters/{chapterId}", Chain::Web, &H::HandleChapterAutosave},
        {"DELETE /lessons/{id}/chapters/{chapterId}", Chain::Web, &H::HandleChapterDelete},
        {"POST /lessons/{id}/chapters/{chapterId}/move", Chain::Web, &H::HandleChapterMove},
        {"POST /lessons/{id}/chapters/{chapterId}/preview", Chain::Web, &H::HandleChapterPreview},
        {"POST /lessons/{id}/chapters/{chapterId}/complete", Chain::Web, &H::HandleChapterComplete},
        {"POST /lessons/{id}/chapters/{chapterId}/images",
         Chain::Web,
         &H::HandleChapterImageUpload,
         {},
         services::kImageRequestBytes},
        {"GET /profile", Chain::Web, &H::HandleProfilePage},
        {"PATCH /profile", Chain::Web, &H::HandleProfileUpdate},
        {"GET /profile/tokens", Chain::Web, &H::HandleProfileTokensList},
        {"POST /profile/tokens", Chain::Web, &H::HandleProfileTokenCreate},
        {"POST /profile/tokens/{id}/revoke", Chain::Web, &H::HandleProfileTokenRevoke},
        {"GET /admin/users", Chain::Web, &H::HandleAdminUsers},
        {"GET /admin/users/{id}/edit", Chain::Web, &H::HandleAdminUserEditPage},
        {"PATCH /admin/users/{id}", Chain::Web, &H::HandleAdminUserUpdate},
    };
    for (const Route& r : table) {
        // The table is const, so the handler is copied here and then wrapped layer by layer from
        // the inside out.
        http::Handler h = r.handler;
        if (r.page) {
            // The lambda copies the set's address and the member pointer instead of capturing r,
            // since the table is a local that is gone when requests arrive.
            const web::Handlers* set = web_.get();
            Method m = r.page;
            h = [set, m](http::Request& q, http::Response& s) { (set->*m)(q, s); };
        }
        // This has to come before the middleware lines so that it ends up innermost: POST /lessons
        // becomes session(CSRF(withBody(page))), and a request refused by either layer does not
        // have its body gathered. The test is on the pattern text, so PATCH and DELETE routes are
        // wrapped as well as POST.
        if (r.chain != Chain::None && !std::string_view(r.pattern).starts_with("GET "))
            h = http::withBody(r.body, std::move(h));
        if (r.chain == Chain::Web) h = wrapWeb(std::move(h));
        if (r.chain == Chain::SessionOnly) h = web_->SessionMiddleware(std::move(h));
        if (auto ok = mux_.handle(r.pattern, std::move(h)); !ok) return ok;
    }

    // The API routes go onto the same mux but do not pass through wrapWeb: they get bearer
    // authentication from tokens in place of the session and CSRF layers.
    api::ServerOptions opts;
    opts.Mux = &mux_;
    opts.Middlewares = {api::BearerAuthMiddleware(tokens)};
    // These limits derive from the same attachment settings as attachmentRequest above, so a
    // change in those settings reaches both the web form and the API.
    opts.BodyLimit = api::BodyLimits(services_->attachments);
    TRY(api::HandlerWithOptions(api_, std::move(opts)));
    return api::RegisterSwaggerUI(mux_);
}

}  // namespace tamsel::app
