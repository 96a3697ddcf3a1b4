#pragma once
// The form of the HTTP server's own refusals, by route.

#include <string_view>

#include "platform/http.hpp"

namespace tamsel::app {

// The server's own refusals (a request head it will not serve, a body it could
// not keep, a handler that failed) under /api/ become problems, as every other
// error of the REST API is one; the pages and files keep the server's plain
// text. (ServerOptions::refusalForm)
void refusalForm(const platform::http::Request& req, std::string_view detail, platform::http::Response& res);

}  // namespace tamsel::app
