#pragma once
// Problem answers (RFC 7807): one status always goes with the same title and
// machine-readable code.

#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tamsel::api {

using Response = platform::http::Response;

// "application/problem+json" with "code", "detail" (each only when not empty),
// "status" and "title", in that order.
void writeProblem(Response& res, int status, std::string_view title, std::string_view detail, std::string_view code);

void writeUnauthorized(Response& res);                               // 401, logs the refusal
void writeInternalError(Response& res, const platform::Error& err);  // 500, logs the cause, never sends it
void writeBadRequest(Response& res, std::string_view detail);        // 400 "bad-request"
void writeNotFound(Response& res);                                   // 404 "not-found"
void writeConflict(Response& res);                                   // 409 "conflict"
void writeAttachmentTooLarge(Response& res);                         // 413 "attachment-too-large"
void writeBodyTooLarge(Response& res);                               // 413 "body-too-large" (JSON bodies)
// The HTTP server's own refusals (a request head it will not serve, a body it
// could not keep, a handler that failed), whose cause the server has logged:
// 400 "bad-request" with the detail, 500 "internal-error", and a problem of
// the status alone for the rest.
void writeRefusal(Response& res, int status, std::string_view detail);

// Answers an error of a kind the pages answer alike (services/error_status.hpp:
// not found, forbidden, conflict, through any wrapping) with its problem and
// returns true; leaves the answer alone and returns false otherwise.
bool writeServiceError(Response& res, const platform::Error& err);

// writeServiceError, else the internal-error problem.
void writeError(Response& res, const platform::Error& err);

}  // namespace tamsel::api
