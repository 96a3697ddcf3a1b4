#pragma once
// The HTTP types that handlers and middleware see. Nothing here depends on the
// server's transport library; the server (http_server.cpp) adapts to these.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/embedded.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tamsel::platform::http {

using platform::EmbeddedFile;

// Header fields in arrival order; names compare case-insensitively. Values set
// through this class never contain CR or LF.
class Headers {
public:
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;  // first value
    [[nodiscard]] std::string value(std::string_view name) const;                    // first value or ""
    [[nodiscard]] std::vector<std::string_view> values(std::string_view name) const;
    [[nodiscard]] bool has(std::string_view name) const;
    void set(std::string_view name, std::string_view value);  // replaces every value
    void add(std::string_view name, std::string_view value);
    void del(std::string_view name);
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// An HTTP token (RFC 9110): what header names, methods and cookie names are made of.
bool isToken(std::string_view s);
// `s` without the spaces and tabs around it (HTTP's optional whitespace).
std::string_view trimOWS(std::string_view s);

enum class SameSite { Unset, Lax, Strict, None };

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::optional<Instant> expires;
    int maxAge = 0;  // 0: not sent; < 0: "Max-Age=0" (delete now); > 0: seconds
    bool secure = false;
    bool httpOnly = false;
    SameSite sameSite = SameSite::Unset;
};
std::string formatSetCookie(const Cookie& c);

// The request body, read as it streams in. read() answers 0 at the end, and
// ErrBodyTooLarge once more than the route's limit has arrived.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual Result<std::size_t> read(std::span<char> buf) = 0;
};
inline constexpr Sentinel ErrBodyTooLarge{"http: request body too large"};

// The most of a URL-encoded form body that parseForm reads unless limitBody
// set another limit.
inline constexpr std::int64_t kMaxFormBytes = 10 << 20;

// Reads the rest of `body`; fails with ErrBodyTooLarge beyond `max` bytes.
Result<std::string> readAll(BodyReader& body, std::size_t max);

class Request;
class Response;
using Handler = std::function<void(Request&, Response&)>;

// Wakes a request parked behind Request::park. resume() may be called from any
// thread, once (later calls do nothing); dropping the last handle without it
// resumes as well, so work that fails or is dropped never strands a client.
class Wakeup {
public:
    virtual ~Wakeup() = default;
    virtual void resume() = 0;
    // The client has gone: its `next` will not run, and work done only for it may stop.
    [[nodiscard]] virtual bool abandoned() const = 0;
};
using WorkStart = std::move_only_function<void(std::shared_ptr<Wakeup>)>;

class Request {
public:
    std::string method;
    std::string target;    // request target as sent
    std::string path;      // decoded path
    std::string rawPath;   // path as sent (escapes kept)
    std::string rawQuery;  // after '?', without it
    std::string proto = "HTTP/1.1";
    Headers headers;
    std::string host;        // Host header
    std::string remoteAddr;  // "ip:port" or "[v6]:port"
    bool tls = false;
    std::int64_t contentLength = -1;  // -1 when unknown (chunked)
    BodyReader* body = nullptr;       // never null while a handler runs

    // Parses an origin-form ("/a%20b?x=1") or absolute-form target into target,
    // path, rawPath and rawQuery; fails on a malformed escape or a control byte.
    Result<void> setTarget(std::string_view target);

    // Caps the body as it streams: a read beyond `max` bytes in total fails
    // with ErrBodyTooLarge, and so does the first read of a body whose declared
    // length is already larger (before any of it is asked for).
    void limitBody(std::int64_t max);
    // Whether a limit set by limitBody was passed; the server then closes the
    // connection after the answer instead of reading on.
    [[nodiscard]] bool bodyLimitHit() const { return limitHit_ && *limitHit_; }

    // Runs `next` once the whole body is at hand, of which at most `max` bytes
    // are read (a longer body then fails its reads with ErrBodyTooLarge, as
    // limitBody does). While the body is still on its way the request is
    // parked instead: the caller returns at once, the server gathers the body
    // without holding a thread and then calls `next`. Everything that may
    // refuse a request without its body belongs before this call.
    void awaitBody(std::int64_t max, Response& res, Handler next);

    // The server's side of awaitBody.
    struct PendingBody {
        std::int64_t max = 0;
        Handler next;
    };
    void setBodyPending(BodyReader* placeholder);  // the body has not been read yet
    [[nodiscard]] std::optional<PendingBody> takePendingBody();
    void setBodyArrived(BodyReader* complete);

    // Parks the request while work runs elsewhere (a render, a sign-in
    // provider, another instance), so that waiting holds no thread: `start` is
    // called once with a Wakeup and must only hand the work on (to a Lane, a
    // timer, another thread) and return. The handler then returns; the
    // connection waits, holding only itself, until the work calls resume(),
    // and `next` runs as a handler does (on the loop or a worker; it may use
    // the database, wait for the body, or park again). If the client goes away
    // first, `next` never runs. A request the server did not offer parking to
    // (made inside the process, as tests do) waits on the calling thread.
    void park(Response& res, WorkStart start, Handler next);

    // The server's side of park.
    struct PendingWork {
        WorkStart start;
        Handler next;
    };
    void offerParking() { parkingOffered_ = true; }
    [[nodiscard]] std::optional<PendingWork> takePendingWork();

    // Named wildcards of the matched route pattern.
    [[nodiscard]] std::string_view pathValue(std::string_view name) const;
    void setPathValue(std::string_view name, std::string_view value);

    // First value of a query parameter (decoded, '+' as space), nullopt when absent.
    [[nodiscard]] std::optional<std::string> query(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> queryAll(std::string_view name) const;
    [[nodiscard]] bool hasQuery(std::string_view name) const;

    [[nodiscard]] std::optional<std::string> cookie(std::string_view name) const;
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> cookies() const;

    // Form values: the URL-encoded body of POST, PUT and PATCH (up to 10 MiB
    // unless limitBody set a limit), after that the query. Parsed once on first use; a malformed or oversized
    // body is an error, and so is a body of any other kind.
    Result<void> parseForm();
    [[nodiscard]] std::string formValue(std::string_view name);  // "" when absent or unparsable
    [[nodiscard]] std::vector<std::string> formValues(std::string_view name);
    // Body-only values (no query), after parseForm().
    [[nodiscard]] const std::map<std::string, std::vector<std::string>>& postForm() const { return postForm_; }

    // Typed per-request slots (signed-in user, session id, API caller). One value per type.
    template <class T>
    void set(T value) {
        auto key = typeKey<T>();
        for (auto& [k, v] : slots_)
            if (k == key) {
                v = std::make_shared<T>(std::move(value));
                return;
            }
        slots_.emplace_back(key, std::make_shared<T>(std::move(value)));
    }
    template <class T>
    [[nodiscard]] const T* get() const {
        auto key = typeKey<T>();
        for (auto& [k, v] : slots_)
            if (k == key) return static_cast<const T*>(v.get());
        return nullptr;
    }

private:
    template <class T>
    static const void* typeKey() {
        static const char tag = 0;
        return &tag;
    }
    std::optional<PendingBody> pending_;
    bool bodyPending_ = false;
    std::optional<PendingWork> work_;
    bool parkingOffered_ = false;
    std::shared_ptr<BodyReader> limiter_;
    std::shared_ptr<bool> limitHit_;
    std::vector<std::pair<std::string, std::string>> pathValues_;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> slots_;
    bool formParsed_ = false;
    std::optional<Error> formError_;
    std::map<std::string, std::vector<std::string>> form_;
    std::map<std::string, std::vector<std::string>> postForm_;
};

// A body held in memory (tests, and requests made inside the process).
class StringBody : public BodyReader {
public:
    explicit StringBody(std::string data) : data_(std::move(data)) {}
    Result<std::size_t> read(std::span<char> buf) override;

private:
    std::string data_;
    std::size_t pos_ = 0;
};

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"). parseHTTPDate also takes the
// two obsolete forms (RFC 850 and asctime), as HTTP/1.1 requires.
std::string formatHTTPDate(Instant t);
std::optional<Instant> parseHTTPDate(std::string_view s);

// An open file, shared by the body segments that read from it.
struct OpenFile {
    int fd = -1;
    OpenFile() = default;
    explicit OpenFile(int f) : fd(f) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
};

struct FileSegment {
    std::shared_ptr<OpenFile> file;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// Text that never changes, shared by every answer that sends it (a page the
// render cache keeps) instead of copied into each. Deflated text (zlib's
// format) is inflated a piece at a time as the connection takes it.
struct SharedText {
    std::shared_ptr<const std::string> bytes;
    std::size_t inflatedSize = 0;  // 0: `bytes` are sent as they are
    [[nodiscard]] std::size_t size() const { return inflatedSize != 0 ? inflatedSize : bytes->size(); }
};

// A body is a sequence of segments: owned text, bytes that live for the whole
// process (embedded files), a range of an open file, or shared text.
using BodySegment = std::variant<std::string, std::span<const unsigned char>, FileSegment, SharedText>;

class Response {
public:
    int status = 200;
    Headers headers;
    std::vector<BodySegment> body;

    void setBody(std::string text) {
        body.clear();
        body.emplace_back(std::move(text));
    }
    void write(std::string_view text);  // appends to the body
    [[nodiscard]] std::int64_t bodySize() const;

    // Plain-text error answer as handlers elsewhere expect it: the text plus a
    // newline, "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
    void error(int status, std::string_view text);
    // An HTML answer ("text/html; charset=utf-8").
    void html(int status, std::string content);
    // Sets Location (relative targets kept as given) and the status.
    void redirect(int status, std::string_view location);
    void setCookie(const Cookie& c);
};

using Middleware = std::function<Handler(Handler)>;

// Request router. Patterns are "[METHOD ]/path" with wildcard segments
// "{name}", a final "{rest...}" taking the rest of the path, "{$}" matching
// only the path up to its slash, and subtree patterns ending in '/'. The most
// specific pattern wins; a path known for other methods answers 405 with
// Allow, an unknown one 404; 301 leads to the cleaned path and from a subtree
// root without its trailing slash to the one with it.
class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;
    // Fails when the pattern is malformed or conflicts with an earlier one.
    Result<void> handle(std::string_view pattern, Handler handler);
    void serve(Request& req, Response& res) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether parseForm would read the request's body (a URL-encoded POST, PUT or PATCH).
bool readsFormBody(const Request& req);

// `next` behind Request::awaitBody: for the routes whose handler reads the body.
Handler withBody(std::int64_t max, Handler next);

// Removes `prefix` from the request path (and rawPath) before calling `next`;
// answers 404 when the path does not start with it.
Handler stripPrefix(std::string prefix, Handler next);

// File servers: content type by extension, then by sniffing the first bytes;
// byte ranges, single and multiple (RFC 9110 section 14); conditional requests
// (section 13); HEAD. Directories answer 404; no path escapes the root.
Handler fileServerEmbedded(std::span<const EmbeddedFile> files);  // request path is the tree path minus the leading '/'
// Request path relative to dir; a name ending `hiddenSuffix` (a file still being
// written) answers 404 as if it did not exist, however the path spells it.
Handler fileServerDir(std::string dir, std::string hiddenSuffix = {});
// Serves one open file (attachment downloads): ranges and conditions against
// `modTime`; no content type is guessed (the caller sets one).
void serveContent(Request& req, Response& res, std::shared_ptr<OpenFile> file, std::int64_t size, Instant modTime);

// Content type from a file name's extension ("" when unknown) and from bytes.
std::string typeByExtension(std::string_view name);
std::string detectContentType(std::string_view firstBytes);

}  // namespace tamsel::platform::http
