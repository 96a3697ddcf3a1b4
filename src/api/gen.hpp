#pragma once
// The layer between the router and the API's operations: one route per
// operation, each binding its path parameters ("simple" style) and, for the
// lesson list, the "form" style query parameter `tag`, before any middleware
// runs. Nothing here knows what an operation does.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tamsel::api {

namespace http = platform::http;

struct ListLessonsParams {
    std::optional<std::string> Tag;  // absent and present-but-empty are different states
};

using MiddlewareFunc = http::Middleware;

// A path or query value that did not bind.
struct InvalidParamFormatError {
    std::string ParamName;
    platform::Error Err;
    [[nodiscard]] std::string message() const;  // "Invalid format for parameter <name>: <cause>"
};
struct RequiredParamError {
    std::string ParamName;
    [[nodiscard]] std::string message() const;  // "Query argument <name> is required, but not found"
};
using ParamError = std::variant<InvalidParamFormatError, RequiredParamError>;
[[nodiscard]] std::string message(const ParamError& err);

using ParamErrorHandler = std::function<void(http::Request&, http::Response&, const ParamError&)>;

// The API's operations, in the order of the contract. Each answers through the
// response; the bound values follow in the order their names occur in the path.
class ServerInterface {
public:
    virtual ~ServerInterface() = default;
    using Req = http::Request;
    using Res = http::Response;
    virtual void ListLessons(Req&, Res&, const ListLessonsParams& params) = 0;
    virtual void CreateLesson(Req&, Res&) = 0;
    virtual void DeleteLesson(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void GetLesson(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void UpdateLesson(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void ListAttachments(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void UploadAttachment(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void DeleteAttachment(Req&, Res&, std::int64_t lessonId, const std::string& attachmentId) = 0;
    virtual void DownloadAttachment(Req&, Res&, std::int64_t lessonId, const std::string& attachmentId) = 0;
    virtual void ListChapters(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void CreateChapter(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void DeleteChapter(Req&, Res&, std::int64_t lessonId, std::int64_t chapterId) = 0;
    virtual void GetChapter(Req&, Res&, std::int64_t lessonId, std::int64_t chapterId) = 0;
    virtual void UpdateChapter(Req&, Res&, std::int64_t lessonId, std::int64_t chapterId) = 0;
    virtual void CompleteChapter(Req&, Res&, std::int64_t lessonId, std::int64_t chapterId) = 0;
    virtual void UploadChapterImage(Req&, Res&, std::int64_t lessonId, std::int64_t chapterId) = 0;
    virtual void MoveChapterToLesson(Req&, Res&, std::int64_t lessonId, std::int64_t chapterId) = 0;
    virtual void DuplicateLesson(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void AbandonLessonSubscription(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void GetLessonSubscription(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void CreateLessonSubscription(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void ListVouchers(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void CreateVoucher(Req&, Res&, std::int64_t lessonId) = 0;
    virtual void RevokeVoucher(Req&, Res&, std::int64_t lessonId, std::int64_t voucherId) = 0;
    virtual void ListTags(Req&, Res&) = 0;
    virtual void ListTokens(Req&, Res&) = 0;
    virtual void CreateToken(Req&, Res&) = 0;
    virtual void RevokeToken(Req&, Res&, std::int64_t tokenId) = 0;
    virtual void ListUsers(Req&, Res&) = 0;
    virtual void GetUser(Req&, Res&, const std::string& userId) = 0;
    virtual void UpdateUser(Req&, Res&, const std::string& userId) = 0;
};

struct ServerOptions {
    std::string PathPrefix{};                   // put between the method and every path
    http::Router* Mux = nullptr;                // null: a new router is made
    std::vector<MiddlewareFunc> Middlewares{};  // the first wraps the operation, the last runs first
    ParamErrorHandler ErrorHandlerFunc{};       // empty: plain-text 400 with the error's message
    // How much body an operation reads, by operation name; empty: the JSON limit.
    std::function<std::int64_t(std::string_view)> BodyLimit{};
};

// One route of the API as the registration table holds it.
struct OperationParam {
    std::string_view name;
    std::string_view in;    // "path" or "query"
    std::string_view type;  // "integer" or "string"
    bool required = true;
};
struct OperationRoute {
    std::string_view method;
    std::string_view path;
    std::string_view operation;
    std::vector<OperationParam> params;  // in binding order
};
// The 31 routes in registration order.
[[nodiscard]] const std::vector<OperationRoute>& operationRoutes();

// Registers the 31 operations on the router and returns the router as a
// handler. `server` must outlive the router. Fails when the router refuses a
// pattern (a prefix that makes one malformed or conflicting).
platform::Result<http::Handler> HandlerWithOptions(ServerInterface& server, ServerOptions options);

}  // namespace tamsel::api
