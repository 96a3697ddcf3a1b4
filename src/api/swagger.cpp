/*
 * Serves the embedded OpenAPI description and the files of its explorer. RegisterSwaggerUI binds
 * three routes at start, and the description's route reads the text through rawSpec on each
 * request and parses it before answering.
 */
#include "api/swagger.hpp"

#include <boost/json.hpp>

#include "api/json.hpp"
#include "api/problem.hpp"

namespace tamsel::api {
namespace http = platform::http;
namespace {

// Written anew from the parsed document, so the answer is always one JSON value.
void handleOpenAPISpec(http::Request&, http::Response& res) {
    auto text = rawSpec();
    if (!text) return writeInternalError(res, text.error());
    boost::system::error_code ec;
    // With an error code passed in, a syntax error lands in ec and becomes a 500 instead of an
    // exception.
    auto doc = boost::json::parse(*text, ec);
    if (ec) return writeInternalError(res, platform::Error("parse API description: " + ec.message()));
    writeJSON(res, 200, doc);
}

}  // namespace

platform::Result<std::string_view> rawSpec() {
    const auto* file = platform::embedded::find(platform::embedded::apiDescription(), "openapi.json");
    if (file == nullptr) return platform::fail("API description is not embedded");
    // A view of the embedded bytes, not a copy; it has a length but no promised terminating zero.
    return std::string_view(reinterpret_cast<const char*>(file->data.data()), file->data.size());
}

platform::Result<void> RegisterSwaggerUI(http::Router& mux) {
    auto tree = platform::embedded::swaggerUI();
    // Checked before the first route is registered, so this failure leaves the router untouched.
    if (platform::embedded::find(tree, "index.html") == nullptr)
        return platform::fail("open swaggerui: index.html is not embedded");
    TRY_WRAP("register GET /api/docs/",
             mux.handle("GET /api/docs/", http::stripPrefix("/api/docs/", http::fileServerEmbedded(tree))));
    TRY_WRAP("register GET /api/docs",
             mux.handle("GET /api/docs", [](http::Request&, http::Response& res) { res.redirect(301, "/api/docs/"); }));
    TRY_WRAP("register GET /api/openapi.json", mux.handle("GET /api/openapi.json", handleOpenAPISpec));
    return platform::ok();
}

}  // namespace tamsel::api
