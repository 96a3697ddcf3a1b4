/*
 * Builds the API's error answers as problem documents. The helpers with a fixed status all end in
 * writeProblem, which hands the document to the JSON writer. A service error goes first through a
 * mapping from its status to a 404, 403 or 409 answer; whatever does not map is logged and
 * answered as a bare 500.
 */
#include "api/problem.hpp"

#include <boost/json.hpp>

#include "api/json.hpp"
#include "platform/log.hpp"
#include "services/error_status.hpp"

namespace tamsel::api {

// Members are inserted alphabetically because the encoder keeps insertion order. An empty code or
// detail leaves its key out: writeNotFound yields code "not-found", status 404 and title "Not
// found", with no detail.
void writeProblem(Response& res, int status, std::string_view title, std::string_view detail, std::string_view code) {
    boost::json::object problem;
    if (!code.empty()) problem["code"] = code;
    if (!detail.empty()) problem["detail"] = detail;
    problem["status"] = status;
    problem["title"] = title;
    writeJSONAs(res, status, "application/problem+json", problem);
}

void writeUnauthorized(Response& res) {
    platform::log::warn("api: request rejected, no valid bearer token");
    writeProblem(res, 401, "Authentication required", "A valid bearer token is required.", "unauthorized");
}

namespace {

// Kept apart from the logging so that writeRefusal can answer 500 without a second log entry.
void internalErrorProblem(Response& res) { writeProblem(res, 500, "Internal server error", "", "internal-error"); }

}  // namespace

void writeInternalError(Response& res, const platform::Error& err) {
    platform::log::error("internal error", {{"error", err}});
    internalErrorProblem(res);
}

void writeBadRequest(Response& res, std::string_view detail) {
    writeProblem(res, 400, "Bad request", detail, "bad-request");
}

void writeNotFound(Response& res) { writeProblem(res, 404, "Not found", "", "not-found"); }

void writeConflict(Response& res) { writeProblem(res, 409, "Conflict", "", "conflict"); }

void writeAttachmentTooLarge(Response& res) {
    writeProblem(res, 413, "Payload too large", "the file exceeds the server's attachment size limit",
                 "attachment-too-large");
}

void writeBodyTooLarge(Response& res) {
    writeProblem(res, 413, "Payload too large", "the request body exceeds the server's size limit", "body-too-large");
}

// The detail is dropped for 500 but sent for the other statuses. A status outside the table keeps
// the general title: 431 becomes "Request header fields too large", 418 stays "Request refused".
void writeRefusal(Response& res, int status, std::string_view detail) {
    if (status == 400) return writeBadRequest(res, detail);
    if (status == 500) return internalErrorProblem(res);
    // Statuses that no operation answers: no code of their own.
    static constexpr std::pair<int, std::string_view> kTitles[] = {
        {417, "Expectation failed"}, {431, "Request header fields too large"}, {501, "Not implemented"}};
    std::string_view title = "Request refused";
    for (const auto& [s, t] : kTitles)
        if (s == status) title = t;
    writeProblem(res, status, title, detail, "");
}

// On false nothing has been written to `res`, so the caller still owes an answer; writeError
// relies on this to send the 500 itself.
bool writeServiceError(Response& res, const platform::Error& err) {
    switch (services::errorStatus(err)) {
        case 404: writeNotFound(res); return true;
        case 403: writeProblem(res, 403, "Forbidden", "", "forbidden"); return true;
        case 409: writeConflict(res); return true;
        default: return false;
    }
}

void writeError(Response& res, const platform::Error& err) {
    if (!writeServiceError(res, err)) writeInternalError(res, err);
}

}  // namespace tamsel::api
