#pragma once
// The running application: configuration, the one database pool, the services
// built once and shared by every request, the router with every route.

#include <memory>
#include <optional>
#include <stop_token>

#include "app/config.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "api/server.hpp"
#include "auth/mock_provider.hpp"
#include "auth/oidc_provider.hpp"
#include "services/attachment.hpp"
#include "services/chapter.hpp"
#include "services/dbgen/pool.hpp"
#include "services/duplicate.hpp"
#include "services/image.hpp"
#include "services/lesson.hpp"
#include "services/mirror.hpp"
#include "services/session.hpp"
#include "services/subscription.hpp"
#include "services/token.hpp"
#include "services/user.hpp"
#include "services/voucher.hpp"
#include "services/page_store.hpp"
#include "web/handlers.hpp"

namespace tamsel::app {

// Every domain service, in construction order; members refer to earlier ones,
// so the object never moves once built.
struct Services {
    Services(services::dbgen::Pool& db, const Config& cfg);
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    services::ImageService images;
    services::AttachmentService attachments;
    services::LessonService lessons;
    services::ChapterService chapters;
    services::SubscriptionService subscriptions;
    services::UserService users;
    services::SessionService sessions;
    services::TokenService tokens;
    services::VoucherService vouchers;
    services::DuplicateService duplicates;
    services::MirrorService mirror;
};

class App {
public:
    // Opens and migrates the database, makes the identity provider, builds the
    // services, handlers and routes. `stop` cancels the start-up's slow steps.
    static platform::Result<std::unique_ptr<App>> New(std::stop_token stop, Config cfg);

    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    // Serves until the server fails or `stop` is requested, then stops
    // gracefully with 5 seconds for requests in flight.
    platform::Result<void> Serve(std::stop_token stop);

    // Closes the database pool.
    platform::Result<void> Close();

    // The router, for tests that drive requests without sockets.
    [[nodiscard]] const platform::http::Router& router() const { return mux_; }

private:
    App(Config cfg, services::dbgen::Pool db);
    platform::Result<void> routes(const services::TokenService& tokens, const services::ImageService& images);
    void handleHealthz(platform::http::Request& req, platform::http::Response& res);
    // Renders under way end, the page store leaves the render cache and its sweeps end.
    void stopPages();
    // The full web chain: session middleware, then CSRF middleware, then `h`.
    [[nodiscard]] platform::http::Handler wrapWeb(platform::http::Handler h) const;

    Config cfg_;
    services::dbgen::Pool db_;
    platform::http::Router mux_;
    std::optional<auth::MockProvider> mock_;
    std::optional<auth::OIDCProvider> oidc_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<web::Handlers> web_;
    api::Server api_;
    std::shared_ptr<services::PageStore> pages_;  // none when its folder could not be made
};

}  // namespace tamsel::app
