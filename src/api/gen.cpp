/*
 * Ties each HTTP operation to a ServerInterface method through one table and registers that table
 * on a router. A request goes from the router to its row's invoker, which binds the parameters,
 * then to serve, which runs the middlewares, gathers the body for a known caller and calls the
 * method. Binding comes first, so a malformed id is answered before any token is looked at.
 * operationRoutes gives out the same table without the invokers.
 */
#include "api/gen.hpp"

#include <cctype>
#include <memory>
#include <tuple>
#include <utility>

#include "api/auth.hpp"
#include "api/decode.hpp"
#include "platform/strings.hpp"

namespace tamsel::api {

std::string InvalidParamFormatError::message() const {
    return "Invalid format for parameter " + ParamName + ": " + Err.message();
}

std::string RequiredParamError::message() const {
    return "Query argument " + ParamName + " is required, but not found";
}

std::string message(const ParamError& err) {
    // Every alternative of ParamError must offer message(); one without it does not compile.
    return std::visit([](const auto& e) { return e.message(); }, err);
}

namespace {

using Req = http::Request;
using Res = http::Response;

// The number parser's own words, quoting the rejected text.
platform::Error numberError(std::string_view text) {
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    // Text with nothing after the optional sign counts as a syntax error. So "12a", "-" and ""
    // give "invalid syntax", while 9223372036854775808, all digits but beyond int64, gives "value
    // out of range".
    bool digits = i < text.size();
    for (; i < text.size() && digits; ++i) digits = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    return platform::Error("parsing " + platform::quote(text) + (digits ? ": value out of range" : ": invalid syntax"));
}

platform::Error emptyParam(std::string_view name) {
    return platform::Error("parameter '" + std::string(name) + "' is empty, can't bind its value");
}

// A required integer path parameter in "simple" style.
struct IntPath {
    // Must equal the placeholder in the route's path, because the value is looked up by this name.
    std::string_view name;
    using Value = std::int64_t;
    [[nodiscard]] OperationParam info() const { return {name, "path", "integer", true}; }
    [[nodiscard]] std::expected<Value, ParamError> bind(const Req& req) const {
        auto text = req.pathValue(name);
        // Tested before parsing, so that an empty value gets its own message and not a syntax
        // error.
        if (text.empty()) return std::unexpected(InvalidParamFormatError{std::string(name), emptyParam(name)});
        auto n = platform::parseInt64(text);
        if (!n)
            return std::unexpected(
                InvalidParamFormatError{std::string(name), numberError(text).wrap("error binding string parameter")});
        return *n;
    }
};

// A required text path parameter in "simple" style: any non-empty text binds unchanged.
struct TextPath {
    std::string_view name;
    using Value = std::string;
    [[nodiscard]] OperationParam info() const { return {name, "path", "string", true}; }
    [[nodiscard]] std::expected<Value, ParamError> bind(const Req& req) const {
        auto text = req.pathValue(name);
        if (text.empty()) return std::unexpected(InvalidParamFormatError{std::string(name), emptyParam(name)});
        return std::string(text);
    }
};

// The optional, exploded "form" style query parameter `tag` of the lesson list.
struct TagQuery {
    using Value = ListLessonsParams;
    [[nodiscard]] OperationParam info() const { return {"tag", "query", "string", false}; }
    [[nodiscard]] std::expected<Value, ParamError> bind(const Req& req) const {
        auto values = req.queryAll("tag");
        if (values.empty()) return ListLessonsParams{};
        // With tag=a&tag=b the request is refused; neither value is silently preferred.
        if (values.size() > 1)
            return std::unexpected(
                InvalidParamFormatError{"tag", platform::Error("multiple values for single value parameter 'tag'")});
        return ListLessonsParams{std::move(values.front())};
    }
};

void defaultErrorHandler(Req&, Res& res, const ParamError& err) {
    // A length set earlier would not fit the error text written next.
    res.headers.del("Content-Length");
    res.error(400, message(err));
}

struct ServerInterfaceWrapper {
    // Not owned: the server object must outlive the handler that HandlerWithOptions returns.
    ServerInterface* Handler;
    std::vector<MiddlewareFunc> HandlerMiddlewares;
    ParamErrorHandler ErrorHandlerFunc;
    // May be empty, in which case serve falls back to the JSON body limit.
    std::function<std::int64_t(std::string_view)> BodyLimit;

    // Wraps the operation call in every middleware, the last one outermost, and serves the request.
    // Inside them the body is gathered, for a caller the bearer token named:
    // an anonymous request is refused (or served, for a read) without it.
    void serve(Req& req, Res& res, std::string_view name, http::Handler operation) const {
        // The limit is chosen by operation name, so an upload can be allowed more than a JSON
        // request. Without a BodyLimit function it is 16u << 20, that is 16777216 bytes.
        std::int64_t limit = BodyLimit ? BodyLimit(name) : static_cast<std::int64_t>(maxJSONBodyBytes);
        // This step is wrapped before the middlewares are added and so runs inside them. It has
        // to, because the caller's id is put on the request by the bearer middleware; further out,
        // each caller would look anonymous.
        operation = [limit, op = std::move(operation)](Req& r, Res& s) {
            // The operation runs here without its body having been gathered, so one that needs a
            // user must call requireUser before it touches the body.
            if (!UserIDFromContext(r)) return op(r, s);
            r.awaitBody(limit, s, op);
        };
        // For middlewares A, B the result is B(A(operation)), so a request meets B first and A
        // second.
        for (const auto& middleware : HandlerMiddlewares) operation = middleware(std::move(operation));
        operation(req, res);
    }
};

using Invoker = std::function<void(const ServerInterfaceWrapper&, Req&, Res&)>;

struct Route {
    OperationRoute route;
    Invoker invoke;
};

// One table row: binds each parameter in order, stopping at the first that
// does not bind, then calls the operation through the middleware chain.
template <class... Args, class... Specs>
Route op(std::string_view method, std::string_view path, std::string_view name,
         void (ServerInterface::*operation)(Req&, Res&, Args...), Specs... specs) {
    // The method pointer, the name and the parameter specs are copied into the invoker, so a row
    // depends on nothing from this call.
    Invoker invoke = [operation, name, specs...](const ServerInterfaceWrapper& w, Req& req, Res& res) {
        // The slots are created first and filled afterwards, so the Value type of each spec must
        // be default-constructible.
        std::tuple<typename Specs::Value...> values;
        [[maybe_unused]] auto bindOne = [&](const auto& param, auto& slot) {
            auto bound = param.bind(req);
            if (!bound) {
                // The error is answered here; the code below only has to stop.
                w.ErrorHandlerFunc(req, res, bound.error());
                return false;
            }
            slot = std::move(*bound);
            return true;
        };
        auto bindAll = [&]<std::size_t... I>(std::index_sequence<I...>) {
            // The fold runs left to right and stops at the first false. When both lessonId and
            // chapterId are malformed, only lessonId is reported; an operation with no parameters
            // yields plain true.
            return (true && ... && bindOne(specs, std::get<I>(values)));
        };
        if (!bindAll(std::index_sequence_for<Specs...>{})) return;
        // The bound values are copied into the handler, so it does not lean on this stack frame.
        // The wrapper is only referenced; the route's registered handler keeps it alive through a
        // shared pointer.
        w.serve(req, res, name, [&w, operation, values](Req& r, Res& s) {
            // Unpacks the tuple into the method's arguments in spec order. Specs and arguments
            // must therefore be listed alike: swapping lessonId and chapterId in a row would still
            // compile, both being int64, and pass the ids the wrong way round.
            std::apply([&](const auto&... v) { (w.Handler->*operation)(r, s, v...); }, values);
        });
    };
    // The same specs that bind the parameters also describe them, so the published list cannot
    // drift from what is bound.
    return {{method, path, name, {specs.info()...}}, std::move(invoke)};
}

using S = ServerInterface;
constexpr IntPath lessonId{"lessonId"};
constexpr IntPath chapterId{"chapterId"};
constexpr IntPath voucherId{"voucherId"};
constexpr IntPath tokenId{"tokenId"};
constexpr TextPath attachmentId{"attachmentId"};
constexpr TextPath userId{"userId"};

// Every operation of the API, in registration order.
const std::vector<Route>& routes() {
    // Built once on first use and constant from then on. Registered handlers keep pointers to the
    // invokers in these rows, so the table must not be rebuilt or moved.
    static const std::vector<Route> table = {
        op("GET", "/api/lessons", "ListLessons", &S::ListLessons, TagQuery{}),
        op("POST", "/api/lessons", "CreateLesson", &S::CreateLesson),
        op("DELETE", "/api/lessons/{lessonId}", "DeleteLesson", &S::DeleteLesson, lessonId),
        op("GET", "/api/lessons/{lessonId}", "GetLesson", &S::GetLesson, lessonId),
        op("PATCH", "/api/lessons/{lessonId}", "UpdateLesson", &S::UpdateLesson, lessonId),
        op("POST", "/api/lessons/{lessonId}/duplicate", "DuplicateLesson", &S::DuplicateLesson, lessonId),
        op("GET", "/api/lessons/{lessonId}/chapters", "ListChapters", &S::ListChapters, lessonId),
        op("POST", "/api/lessons/{lessonId}/chapters", "CreateChapter", &S::CreateChapter, lessonId),
        op("DELETE", "/api/lessons/{lessonId}/chapters/{chapterId}", "DeleteChapter", &S::DeleteChapter, lessonId,
           chapterId),
        op("GET", "/api/lessons/{lessonId}/chapters/{chapterId}", "GetChapter", &S::GetChapter, lessonId, chapterId),
        op("PATCH", "/api/lessons/{lessonId}/chapters/{chapterId}", "UpdateChapter", &S::UpdateChapter, lessonId,
           chapterId),
        op("POST", "/api/lessons/{lessonId}/chapters/{chapterId}/move-to", "MoveChapterToLesson",
           &S::MoveChapterToLesson, lessonId, chapterId),
        op("POST", "/api/lessons/{lessonId}/chapters/{chapterId}/images", "UploadChapterImage", &S::UploadChapterImage,
           lessonId, chapterId),
        op("GET", "/api/lessons/{lessonId}/attachments", "ListAttachments", &S::ListAttachments, lessonId),
        op("POST", "/api/lessons/{lessonId}/attachments", "UploadAttachment", &S::UploadAttachment, lessonId),
        op("DELETE", "/api/lessons/{lessonId}/attachments/{attachmentId}", "DeleteAttachment", &S::DeleteAttachment,
           lessonId, attachmentId),
        op("GET", "/api/lessons/{lessonId}/attachments/{attachmentId}", "DownloadAttachment", &S::DownloadAttachment,
           lessonId, attachmentId),
        op("GET", "/api/tags", "ListTags", &S::ListTags),
        op("GET", "/api/users", "ListUsers", &S::ListUsers),
        op("GET", "/api/users/{userId}", "GetUser", &S::GetUser, userId),
        op("PATCH", "/api/users/{userId}", "UpdateUser", &S::UpdateUser, userId),
        op("DELETE", "/api/lessons/{lessonId}/subscription", "AbandonLessonSubscription", &S::AbandonLessonSubscription,
           lessonId),
        op("GET", "/api/lessons/{lessonId}/subscription", "GetLessonSubscription", &S::GetLessonSubscription, lessonId),
        op("POST", "/api/lessons/{lessonId}/subscription", "CreateLessonSubscription", &S::CreateLessonSubscription,
           lessonId),
        op("POST", "/api/lessons/{lessonId}/chapters/{chapterId}/complete", "CompleteChapter", &S::CompleteChapter,
           lessonId, chapterId),
        op("GET", "/api/lessons/{lessonId}/vouchers", "ListVouchers", &S::ListVouchers, lessonId),
        op("POST", "/api/lessons/{lessonId}/vouchers", "CreateVoucher", &S::CreateVoucher, lessonId),
        op("DELETE", "/api/lessons/{lessonId}/vouchers/{voucherId}", "RevokeVoucher", &S::RevokeVoucher, lessonId,
           voucherId),
        op("GET", "/api/tokens", "ListTokens", &S::ListTokens),
        op("POST", "/api/tokens", "CreateToken", &S::CreateToken),
        op("DELETE", "/api/tokens/{tokenId}", "RevokeToken", &S::RevokeToken, tokenId),
    };
    return table;
}

}  // namespace

const std::vector<OperationRoute>& operationRoutes() {
    // Copied from the table a single time; later calls return the same list.
    static const std::vector<OperationRoute> list = [] {
        std::vector<OperationRoute> out;
        for (const auto& r : routes()) out.push_back(r.route);
        return out;
    }();
    return list;
}

platform::Result<http::Handler> HandlerWithOptions(ServerInterface& server, ServerOptions options) {
    std::shared_ptr<http::Router> owned;
    http::Router* mux = options.Mux;
    // Without a router from the caller a private one is made. With one, owned stays null and the
    // caller must keep that router alive as long as the returned handler.
    if (mux == nullptr) {
        owned = std::make_shared<http::Router>();
        mux = owned.get();
    }
    // One wrapper is shared by all routes and is const, so requests cannot change it. Only single
    // members are moved out of options, because PathPrefix is still read in the loop below.
    auto wrapper = std::make_shared<const ServerInterfaceWrapper>(ServerInterfaceWrapper{
        &server, std::move(options.Middlewares),
        options.ErrorHandlerFunc ? std::move(options.ErrorHandlerFunc) : ParamErrorHandler(defaultErrorHandler),
        std::move(options.BodyLimit)});
    for (const auto& r : routes()) {
        // With the prefix "/v1", the tag list is registered as "GET /v1/api/tags".
        std::string pattern = std::string(r.route.method) + " " + options.PathPrefix + std::string(r.route.path);
        // The first pattern the router refuses ends the registration with an error naming it.
        // Nothing here takes back the routes already added, which matters when the router belongs
        // to the caller.
        TRY_WRAP("register " + pattern, mux->handle(pattern, [wrapper, invoke = &r.invoke](Req& req, Res& res) {
            (*invoke)(*wrapper, req, res);
        }));
    }
    // Capturing owned keeps a private router alive for as long as a copy of this handler exists;
    // mux alone is just a plain pointer.
    return [owned, mux](Req& req, Res& res) { mux->serve(req, res); };
}

}  // namespace tamsel::api
