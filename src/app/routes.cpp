// Every route of the system, in registration order.
#include "app/app.hpp"
#include "platform/embedded.hpp"

namespace tamsel::app {

namespace http = platform::http;
using platform::Result;

Result<void> App::routes() {
    struct Route {
        const char* pattern;
        http::Handler handler;
    };
    const Route table[] = {
        {"GET /healthz", [this](http::Request& q, http::Response& s) { handleHealthz(q, s); }},
        {"GET /static/", http::fileServerEmbedded(platform::embedded::staticTree())},
        {"GET /img/", http::stripPrefix("/img/", http::fileServerDir(services_->images.Dir()))},
    };
    for (const Route& r : table)
        if (auto ok = mux_.handle(r.pattern, r.handler); !ok) return ok;
    return platform::ok();
}

}  // namespace tamsel::app
