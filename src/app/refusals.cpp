/*
 * Replaces an API refusal's whole response with a problem body, carrying over only the status and
 * the detail text.
 */
#include "app/refusals.hpp"

#include "api/problem.hpp"

namespace tamsel::app {

void refusalForm(const platform::http::Request& req, std::string_view detail, platform::http::Response& res) {
    if (!req.path.starts_with("/api/")) return;
    platform::http::Response problem;
    api::writeRefusal(problem, res.status, detail);
    res = std::move(problem);
}

}  // namespace tamsel::app
