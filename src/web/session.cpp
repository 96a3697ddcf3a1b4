#include "auth/user.hpp"
#include "services/dbgen/pool.hpp"
#include "services/session.hpp"
#include "services/user.hpp"
#include "web/handlers.hpp"

namespace tamsel::web {

http::Handler Handlers::SessionMiddleware(http::Handler next) const {
    return [this, next = std::move(next)](http::Request& req, http::Response& res) {
        // The session lookup's statements, and for a route that reads no body
        // its handler's too, follow one another on one database connection. A
        // route that waits for its body (withBody) runs its handler later, once
        // the body has arrived and this scope has ended: each statement of that
        // handler takes a connection of its own.
        services::dbgen::ConnectionScope oneConnection;
        // Any failure (no cookie, unknown or expired session, user gone,
        // database error) leaves the request anonymous: nothing is logged and
        // the cookie is left alone.
        if (auto id = req.cookie("tamsel_session")) {
            if (auto session = Sessions.Get(*id)) {
                if (auto stored = Users.Get(session->UserID)) {
                    withUser(req, auth::User{.Sub = stored->ID,
                                             .Email = stored->Email,
                                             .DisplayName = stored->DisplayName,
                                             .Groups = session->Groups});
                    withSessionID(req, session->ID);
                }
            }
        }
        next(req, res);
    };
}

}  // namespace tamsel::web
