/*
 * Probes the running server's health endpoint, using the same listen address variable and the same
 * default port as the server's configuration.
 */
#include "app/check.hpp"

#include "app/config.hpp"
#include "platform/http_client.hpp"

namespace tamsel::app {

std::string healthzURL(std::string_view addr) {
    std::size_t colon = addr.rfind(':');
    std::string_view host = colon == std::string_view::npos ? std::string_view() : addr.substr(0, colon);
    if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::")
        return "http://localhost" + std::string(colon == std::string_view::npos ? "" : addr.substr(colon)) + "/healthz";
    return "http://" + std::string(addr) + "/healthz";
}

platform::Result<void> runCheck() {
    std::string addr = environmentLookup("TAMSEL_LISTEN_ADDR");
    if (addr.empty()) addr = ":8080";
    platform::http::ClientRequest req;
    req.url = healthzURL(addr);
    req.timeout = std::chrono::seconds(3);
    auto res = platform::http::send(req);
    if (!res) return platform::fail(res.error().wrap("healthz request failed"));
    // Only 200 counts as healthy.
    if (res->status != 200) return platform::fail("healthz returned status " + std::to_string(res->status));
    return platform::ok();
}

}  // namespace tamsel::app
