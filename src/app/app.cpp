#include "app/app.hpp"

#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "services/db.hpp"

namespace tamsel::app {

using platform::Result;
namespace dbgen = services::dbgen;

Services::Services(dbgen::Pool& db, const Config& cfg)
    : images(services::NewImageService(dbgen::New(db), platform::joinPath({cfg.DataDir, "img"}))),
      attachments(services::NewAttachmentService(dbgen::New(db), platform::joinPath({cfg.DataDir, "attachments"}),
                                                 cfg.MaxAttachmentBytes)),
      lessons(services::NewLessonService(db, dbgen::New(db), images, attachments)),
      chapters(services::NewChapterService(db, dbgen::New(db), images)),
      users(services::NewUserService(dbgen::New(db))),
      sessions(services::NewSessionService(dbgen::New(db))) {}

App::App(Config cfg, dbgen::Pool db) : cfg_(std::move(cfg)), db_(std::move(db)) {}

App::~App() = default;

Result<std::unique_ptr<App>> App::New(std::stop_token stop, Config cfg) {
    auto db = services::Open(cfg.DataDir);
    if (!db) return platform::wrapErr("open database", db);
    platform::log::info("database ready", {{"data_dir", cfg.DataDir}});
    platform::log::info("initializing auth provider", {{"mode", cfg.AuthMode}});
    if (stop.stop_requested()) {
        (void)db->close();
        return platform::fail(platform::ErrCanceled);
    }
    if (cfg.AuthMode != AuthModeMock && cfg.AuthMode != AuthModeOIDC) {
        (void)db->close();
        return platform::fail("unknown auth mode " + platform::quote(cfg.AuthMode));
    }

    std::unique_ptr<App> app(new App(std::move(cfg), std::move(*db)));
    app->services_ = std::make_unique<Services>(app->db_, app->cfg_);
    if (auto r = app->routes(); !r) {
        (void)app->db_.close();
        return platform::wrapErr("register routes", r);
    }
    return app;
}

Result<void> App::Close() { return db_.close(); }

void App::handleHealthz(platform::http::Request&, platform::http::Response& res) {
    if (auto r = db_.ping(std::chrono::seconds(2)); !r) {
        platform::log::error("healthz: database unreachable", {{"error", r.error()}});
        res.status = 503;
        return;
    }
    res.status = 200;
}

}  // namespace tamsel::app
