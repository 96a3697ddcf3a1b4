#pragma once
// The API's description at /api/openapi.json and its explorer under /api/docs/.
// Public: none of these routes runs any middleware.

#include <span>

#include "platform/embedded.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tamsel::platform::embedded {
std::span<const EmbeddedFile> apiDescription();  // "openapi.json"
}

namespace tamsel::api {

// The description's JSON text as embedded, or an error when it is missing.
platform::Result<std::string_view> rawSpec();

// Registers "GET /api/docs/" (the explorer's files), "GET /api/docs" (301 to
// the slash) and "GET /api/openapi.json". Fails when the explorer's page is not
// embedded or the router refuses a pattern.
platform::Result<void> RegisterSwaggerUI(platform::http::Router& mux);

}  // namespace tamsel::api
