/*
 * Builds the application in dependency order and takes it down again. App::New opens the database,
 * chooses one identity provider, constructs the services, attaches the page store to the web
 * renderer, then fills the handlers and registers the routes. Once the App object exists, a fatal
 * error goes through one cleanup path that stops page work before closing the database. Close
 * follows the same order, and the health endpoint reports whether the database answers.
 */
#include "app/app.hpp"

#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "services/chapter_text_keys.hpp"
#include "services/db.hpp"
#include "web/markdown.hpp"

namespace tamsel::app {

using platform::Result;
namespace dbgen = services::dbgen;

// Initializers run in the order the members are declared, not as listed here, so lessons,
// chapters, duplicates and mirror must stay declared after the services they are given.
Services::Services(dbgen::Pool& db, const Config& cfg)
    : images(services::NewImageService(dbgen::New(db), platform::joinPath({cfg.DataDir, "img"}))),
      attachments(services::NewAttachmentService(dbgen::New(db), platform::joinPath({cfg.DataDir, "attachments"}),
                                                 cfg.MaxAttachmentBytes)),
      lessons(services::NewLessonService(db, dbgen::New(db), images, attachments)),
      chapters(services::NewChapterService(db, dbgen::New(db), images)),
      subscriptions(services::NewSubscriptionService(db, dbgen::New(db))),
      users(services::NewUserService(dbgen::New(db))),
      sessions(services::NewSessionService(dbgen::New(db))),
      tokens(services::NewTokenService(dbgen::New(db))),
      vouchers(services::NewVoucherService(dbgen::New(db))),
      duplicates(services::NewDuplicateService(lessons, chapters, images)),
      mirror(services::NewMirrorService(dbgen::New(db), lessons, chapters, images, attachments,
                                        platform::joinPath({cfg.DataDir, "tmp"}), cfg.MirrorAllowPrivate)) {}

App::App(Config cfg, dbgen::Pool db) : cfg_(std::move(cfg)), db_(std::move(db)) {}

App::~App() { stopPages(); }

// May run more than once: Close calls it and the destructor calls it again, when pages_ is already
// empty and only StopRenders repeats. The cache lets go of the store before the sweeps stop and
// the last reference held here is dropped.
void App::stopPages() {
    web::StopRenders();
    if (!pages_) return;
    web::KeepPagesIn(nullptr);
    pages_->StopSweeps();
    pages_.reset();
}

Result<std::unique_ptr<App>> App::New(std::stop_token stop, Config cfg) {
    auto db = TRY_WRAP("open database", services::Open(cfg.DataDir, stop));
    platform::log::info("database ready", {{"data_dir", cfg.DataDir}});
    platform::log::info("initializing auth provider", {{"mode", cfg.AuthMode}});

    // The constructor is private, so make_unique cannot be used. From here on cfg and db are moved
    // from; later steps read app->cfg_ and app->db_.
    std::unique_ptr<App> app(new App(std::move(cfg), std::move(db)));
    // Every fatal error below returns through this. The result of closing is dropped so that the
    // caller sees the error that stopped the start.
    auto failed = [&app](platform::Error e) {
        app->stopPages();
        (void)app->db_.close();
        return platform::fail(std::move(e));
    };
    const Config& c = app->cfg_;
    if (c.AuthMode == AuthModeMock) {
        auto mock = auth::NewMockProvider(c.MockAuthFile);
        if (!mock) return failed(mock.error().wrap("init mock auth provider"));
        app->mock_.emplace(std::move(*mock));
    } else if (c.AuthMode == AuthModeOIDC) {
        auto oidc = auth::NewOIDCProvider(stop, c.OIDCIssuerURL, c.OIDCClientID, c.OIDCClientSecret, c.OIDCRedirectURL);
        if (!oidc) return failed(oidc.error().wrap("init oidc auth provider"));
        app->oidc_.emplace(std::move(*oidc));
    } else {
        return failed(platform::Error("unknown auth mode " + platform::quote(c.AuthMode)));
    }

    // Built only now because the services take the pool by reference, and it has reached its final
    // place inside the heap-allocated App.
    app->services_ = std::make_unique<Services>(app->db_, c);
    Services& s = *app->services_;
    s.mirror.StopWith(stop);
    // What mirror runs of a killed process left behind; a failure here only costs disk space.
    if (auto removed = s.mirror.RemoveLeftoverFiles(); !removed)
        platform::log::warn("removing leftover mirror files", {{"error", removed.error()}});
    else if (*removed > 0)
        platform::log::info("removed leftover mirror files", {{"count", *removed}});
    // Rendered pages kept for later readers and later starts; a store that
    // cannot be opened costs renders, not the start.
    if (auto pages =
            services::PageStore::Open(platform::joinPath({c.DataDir, "pages"}),
                                      std::string(TAMSEL_VERSION) + "/" + std::string(web::kRendererRevision))) {
        app->pages_ = std::move(*pages);
        // The sweep gets its own query object over the pool, so sweeps must end before the pool
        // closes; that is why stopPages comes first in Close and in failed.
        app->pages_->SweepInBackground([q = dbgen::New(app->db_)] { return services::chapterTextKeys(q); });
        web::KeepPagesIn(app->pages_);
    } else {
        platform::log::warn("opening the page store", {{"error", pages.error()}});
    }
    // Exactly one provider is set by now, so one of the two pointers is null and tells the
    // handlers which mode runs.
    app->web_ = web::NewHandlers(s.sessions, s.users, s.lessons, s.chapters, s.subscriptions, s.tokens, s.vouchers,
                                 s.images, s.attachments, &s.mirror, s.duplicates, app->mock_ ? &*app->mock_ : nullptr,
                                 app->oidc_ ? &*app->oidc_ : nullptr);

    app->api_.Lessons = &s.lessons;
    app->api_.Chapters = &s.chapters;
    app->api_.Subscriptions = &s.subscriptions;
    app->api_.Users = &s.users;
    app->api_.Tokens = &s.tokens;
    app->api_.Vouchers = &s.vouchers;
    app->api_.Images = &s.images;
    app->api_.Attachments = &s.attachments;
    app->api_.Duplicates = &s.duplicates;

    // Routes come last, once the services, web handlers and every api_ field are in place.
    if (auto r = app->routes(s.tokens, s.images); !r) return failed(r.error().wrap("register routes"));
    return app;
}

Result<void> App::Close() {
    stopPages();
    return db_.close();
}

void App::handleHealthz(platform::http::Request&, platform::http::Response& res) {
    // The ping gets 2 seconds, less than the 3 that runCheck waits, which leaves time for a 503 to
    // arrive.
    if (auto r = db_.ping(std::chrono::seconds(2)); !r) {
        platform::log::error("healthz: database unreachable", {{"error", r.error()}});
        res.status = 503;
        return;
    }
    res.status = 200;
}

}  // namespace tamsel::app
