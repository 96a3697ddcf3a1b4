#pragma once
// The running application: configuration, the one database pool, the services
// built once and shared by every request, the router with every route.

#include <memory>
#include <stop_token>

#include "app/config.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "services/attachment.hpp"
#include "services/chapter.hpp"
#include "services/dbgen/pool.hpp"
#include "services/image.hpp"
#include "services/lesson.hpp"
#include "services/session.hpp"
#include "services/user.hpp"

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
    services::UserService users;
    services::SessionService sessions;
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
    platform::Result<void> routes();
    void handleHealthz(platform::http::Request& req, platform::http::Response& res);

    Config cfg_;
    services::dbgen::Pool db_;
    platform::http::Router mux_;
    std::unique_ptr<Services> services_;
};

}  // namespace tamsel::app
