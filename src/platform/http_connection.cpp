// One connection: its requests read, handled on its loop, answered.
//
//   wait until readable (no timer: idle keep-alive connections cost nothing)
//   -> read the header against a deadline (the loop's sweep cancels overruns)
//   -> run the handler here, on the loop (the monitor of http_server.cpp hands
//      the loop on if it blocks), or, with no spare thread free, on the next
//      thread of the pool that is; one that parks the request behind
//      Request::awaitBody has its body gathered here into a spool (memory,
//      then an unlinked file), and then runs on with it; one that parks it
//      behind Request::park waits for its work, holding no thread, watching
//      only for its client's leaving, and then runs on
//   -> drain a bounded unread rest of the body, or close
//   -> write the answer: memory gathered into sendmsg, files and large
//      embedded files by sendfile
//   -> closing while the client may still be sending: linger (below).
// A connection waiting for bytes holds no thread, only its coroutine frame.

#include <fcntl.h>
#include <link.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/body_spool.hpp"
#include "platform/deflate.hpp"
#include "platform/memory_return.hpp"
#include "platform/http_parser.hpp"
#include "platform/http_server_state.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"

namespace tamsel::platform::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr asio::as_tuple_t<asio::use_awaitable_t<>> kTuple;
// Unread request body the server still reads away to keep the connection.
constexpr std::uint64_t kMaxDrain = 256 << 10;
// File ranges up to this size travel in the same write as the header.
constexpr std::int64_t kInlineFile = 64 << 10;
// Embedded bytes from this size on go out by sendfile from the executable.
constexpr std::size_t kImageSendfile = 16 << 10;
// What one answer of deflated shared text holds inflated at a time.
constexpr std::size_t kInflatedPiece = 256 << 10;
// Gathered bodies up to this size stay in memory; larger ones go to a file.
constexpr std::size_t kSpoolMemory = 64 << 10;
// What a lingering connection drops in one turn of its loop.
constexpr std::size_t kLingerTurn = 4 << 20;

const std::string& cachedDate() {
    thread_local std::int64_t second = -1;
    thread_local std::string text;
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (now.time_since_epoch().count() != second) {
        second = now.time_since_epoch().count();
        text = formatHTTPDate(now);
    }
    return text;
}

std::string reasonPhrase(int status) {
    auto text = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    if (bhttp::int_to_status(static_cast<unsigned>(status)) == bhttp::status::unknown)
        return "status code " + std::to_string(status);
    return std::string(text);
}

// Why the server refuses a request itself. `plain` is the whole body of the
// plain-text answer, worded as clients of the server have always read it
// (empty: no body); `detail`, possibly empty, is the reason for another form.
struct Refusal {
    int status;
    std::string_view plain;
    std::string_view detail = "";
};

// The answer the server gives itself (a request head it will not serve, a
// body it could not keep, a handler that failed): plain text, unless the
// route speaks another form.
Response refusal(const ServerOptions& opts, const Request& req, const Refusal& why) {
    Response res;
    res.status = why.status;
    if (!why.plain.empty()) {
        res.headers.set("Content-Type", "text/plain; charset=utf-8");
        res.headers.set("X-Content-Type-Options", "nosniff");
        res.setBody(std::string(why.plain));
    }
    if (!opts.refusalForm) return res;
    Response plain = res;
    try {
        opts.refusalForm(req, why.detail, res);
    } catch (...) {
        res = std::move(plain);  // the form failed, not the answer
    }
    return res;
}

// ---- Writing ----------------------------------------------------------------

// Writes the whole gather list itself (no completion round trip when the
// socket takes it at once); `more` holds the last packet back for what follows.
asio::awaitable<bool> sendAll(tcp::socket& s, std::vector<iovec>& iov, bool more) {
    std::size_t i = 0;
    while (i < iov.size()) {
        msghdr m{};
        m.msg_iov = &iov[i];
        m.msg_iovlen = std::min<std::size_t>(iov.size() - i, IOV_MAX);
        ssize_t n = ::sendmsg(s.native_handle(), &m, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto [ec] = co_await s.async_wait(tcp::socket::wait_write, kTuple);
            if (ec) co_return false;
            continue;
        }
        if (n < 0) co_return false;
        auto left = static_cast<std::size_t>(n);
        while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
        if (i < iov.size()) {
            iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
            iov[i].iov_len -= left;
        }
    }
    iov.clear();
    co_return true;
}

asio::awaitable<bool> writeRaw(Conn& c, std::string text) {
    std::vector<iovec> iov{{text.data(), text.size()}};
    co_return co_await sendAll(c.socket, iov, false);
}

asio::awaitable<bool> sendFile(tcp::socket& s, int fd, std::int64_t offset, std::int64_t length) {
    auto off = static_cast<off_t>(offset);
    std::int64_t left = length;
    while (left > 0) {
        ssize_t n =
            ::sendfile(s.native_handle(), fd, &off, static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 20)));
        if (n > 0) {
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto [ec] = co_await s.async_wait(tcp::socket::wait_write, kTuple);
            if (ec) co_return false;
            continue;
        }
        co_return false;  // a failure, or the file shrank under us
    }
    co_return true;
}

// Deflated shared text, inflated into one buffer a piece at a time as the
// socket takes it: an answer costs that buffer, not a copy of the text. Bytes
// that do not inflate to their size end the connection (the length is sent).
asio::awaitable<bool> sendInflated(tcp::socket& s, const SharedText& text) {
    Inflater in(*text.bytes, text.inflatedSize);
    std::string piece(std::min<std::size_t>(text.inflatedSize, kInflatedPiece), '\0');
    for (std::size_t sent = 0; sent < text.inflatedSize;) {
        auto n = in.read(piece);
        if (!n || *n == 0) co_return false;
        std::vector<iovec> iov{{piece.data(), *n}};
        if (!co_await sendAll(s, iov, true)) co_return false;
        sent += *n;
    }
    co_return true;
}

// Embedded files lie in the executable's read-only segments, so the kernel can
// send them straight from the executable's file (as it does other files)
// instead of copying them out of memory.
class ImageFile {
public:
    static const ImageFile& get() {
        static const ImageFile image;
        return image;
    }
    [[nodiscard]] int fd() const { return file_.fd; }
    // Where [p, p+n) lies in the file, when it lies in a read-only segment.
    [[nodiscard]] std::optional<std::int64_t> offsetOf(const void* p, std::size_t n) const {
        auto a = reinterpret_cast<std::uintptr_t>(p);
        if (file_.fd < 0) return std::nullopt;
        for (const Range& r : ranges_)
            if (a >= r.begin && a + n <= r.end) return r.offset + static_cast<std::int64_t>(a - r.begin);
        return std::nullopt;
    }

private:
    struct Range {
        std::uintptr_t begin, end;
        std::int64_t offset;
    };
    ImageFile() : file_(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)) {
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* self) {
                auto* image = static_cast<ImageFile*>(self);
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    const auto& ph = info->dlpi_phdr[i];
                    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
                    std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
                    image->ranges_.push_back({begin, begin + ph.p_filesz, static_cast<std::int64_t>(ph.p_offset)});
                }
                return 1;  // the first object is the executable itself
            },
            this);
    }
    OpenFile file_;
    std::vector<Range> ranges_;
};

std::optional<std::string> readFileRange(const FileSegment& f) {
    std::string out(static_cast<std::size_t>(f.length), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(f.file->fd, out.data() + got, out.size() - got, f.offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return out;
}

// The first bytes of a body, for sniffing its type.
std::string bodyHead(const Response& res, std::size_t max) {
    std::string out;
    for (const auto& seg : res.body) {
        if (out.size() >= max) break;
        std::size_t want = max - out.size();
        if (auto* s = std::get_if<std::string>(&seg)) {
            out.append(s->substr(0, want));
        } else if (auto* b = std::get_if<std::span<const unsigned char>>(&seg)) {
            out.append(reinterpret_cast<const char*>(b->data()), std::min(want, b->size()));
        } else if (auto* t = std::get_if<SharedText>(&seg)) {
            if (t->inflatedSize == 0) {
                out.append(std::string_view(*t->bytes).substr(0, want));
            } else {
                std::string part(std::min(want, t->inflatedSize), '\0');
                auto n = Inflater(*t->bytes, t->inflatedSize).read(part);
                out.append(part, 0, n ? *n : 0);
            }
        } else {
            FileSegment f = std::get<FileSegment>(seg);
            f.length = std::min<std::int64_t>(f.length, static_cast<std::int64_t>(want));
            if (auto part = readFileRange(f)) out += *part;
        }
    }
    return out;
}

struct Head {
    std::string text;
    bool close;
};

// The status line and header of the answer, with Date, Content-Length and
// (when the handler set none) a Content-Type sniffed from the first bytes of
// the body.
Head formatHead(const Request& req, const Response& res, bool close) {
    int status = res.status >= 100 && res.status <= 999 ? res.status : 500;
    bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
    bool head = req.method == "HEAD";
    std::int64_t size = res.bodySize();
    std::string out;
    out.reserve(256);
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reasonPhrase(status)).append("\r\n");
    bool hasDate = false, hasType = false;
    std::optional<std::string_view> declaredLength;
    for (const auto& [k, v] : res.headers.all()) {
        if (!isToken(k)) continue;
        if (equalFoldASCII(k, "Content-Length")) {
            declaredLength = v;
            continue;
        }
        if (equalFoldASCII(k, "Connection")) {
            close = close || equalFoldASCII(v, "close");
            continue;
        }
        if (equalFoldASCII(k, "Transfer-Encoding")) continue;
        hasDate = hasDate || equalFoldASCII(k, "Date");
        hasType = hasType || equalFoldASCII(k, "Content-Type");
        out.append(k).append(": ").append(v).append("\r\n");
    }
    if (!hasDate) out.append("Date: ").append(cachedDate()).append("\r\n");
    if (bodyAllowed) {
        if (!hasType && size > 0)
            out.append("Content-Type: ").append(detectContentType(bodyHead(res, 512))).append("\r\n");
        // A HEAD answer may announce the length of the body it leaves out.
        if (!head)
            out.append("Content-Length: ").append(std::to_string(size)).append("\r\n");
        else if (declaredLength)
            out.append("Content-Length: ").append(*declaredLength).append("\r\n");
        else if (size > 0)
            out.append("Content-Length: ").append(std::to_string(size)).append("\r\n");
    }
    if (close)
        out.append("Connection: close\r\n");
    else if (req.proto == "HTTP/1.0")
        out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    return {std::move(out), close};
}

// The bytes of the answer's body held in memory of its own (not an embedded
// file's nor an open file's).
std::size_t heldBytes(const Response& res) {
    std::size_t n = 0;
    for (const auto& seg : res.body)
        if (auto* text = std::get_if<std::string>(&seg)) n += text->size();
    return n;
}

// Writes the answer; false when the connection failed.
asio::awaitable<bool> writeResponse(Conn& c, Head head, const Request& req, const Response& res) {
    tcp::socket& s = c.socket;
    std::vector<iovec> iov{{head.text.data(), head.text.size()}};
    std::deque<std::string> fileBytes;  // stable addresses for the gather list
    int status = res.status;
    bool withBody = req.method != "HEAD" && !(status < 200 || status == 204 || status == 304);
    for (const auto& seg : res.body) {
        if (!withBody) break;
        if (auto* text = std::get_if<std::string>(&seg)) {
            if (!text->empty()) iov.push_back({const_cast<char*>(text->data()), text->size()});
        } else if (auto* bytes = std::get_if<std::span<const unsigned char>>(&seg)) {
            const ImageFile& image = ImageFile::get();
            auto at = bytes->size() >= kImageSendfile ? image.offsetOf(bytes->data(), bytes->size()) : std::nullopt;
            if (at) {
                if (!co_await sendAll(s, iov, true)) co_return false;
                if (!co_await sendFile(s, image.fd(), *at, static_cast<std::int64_t>(bytes->size()))) co_return false;
            } else if (!bytes->empty()) {
                iov.push_back({const_cast<unsigned char*>(bytes->data()), bytes->size()});
            }
        } else if (auto* shared = std::get_if<SharedText>(&seg)) {
            if (shared->inflatedSize == 0) {
                if (!shared->bytes->empty())
                    iov.push_back({const_cast<char*>(shared->bytes->data()), shared->bytes->size()});
                continue;
            }
            if (!co_await sendAll(s, iov, true)) co_return false;
            if (!co_await sendInflated(s, *shared)) co_return false;
        } else {
            const auto& f = std::get<FileSegment>(seg);
            if (f.length <= kInlineFile) {
                auto data = readFileRange(f);
                if (!data) co_return false;
                std::string& kept = fileBytes.emplace_back(std::move(*data));
                iov.push_back({kept.data(), kept.size()});
                continue;
            }
            if (!co_await sendAll(s, iov, true)) co_return false;
            if (!co_await sendFile(s, f.file->fd, f.offset, f.length)) co_return false;
        }
    }
    co_return co_await sendAll(s, iov, false);
}

// ---- Framing ----------------------------------------------------------------

bool isParseError(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// The refusal of a head that could not be read; nullopt when the client hung
// up, timed out or was cancelled, which gets no answer.
std::optional<Refusal> framingRefusal(const error_code& ec) {
    if (ec == bhttp::error::header_limit) return Refusal{431, "431 Request Header Fields Too Large"};
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || !isParseError(ec))
        return std::nullopt;
    return Refusal{400, "400 Bad Request"};
}

// Why a request head is refused before any handler sees it; nullopt when it
// may be served.
std::optional<Refusal> headRefusal(const RequestParser& parser, const Request& req) {
    if (req.headers.has("Transfer-Encoding") && !parser.chunked())
        return Refusal{501, "Unsupported transfer encoding", "unsupported transfer encoding"};
    if (!validHostField(parser.version(), parser.hostFields(), req.headers.value("Host")))
        return Refusal{400, "400 Bad Request: missing, repeated or malformed Host header",
                       "missing, repeated or malformed Host header"};
    if (auto expect = req.headers.value("Expect"); !expect.empty() && !equalFoldASCII(expect, "100-continue"))
        return Refusal{417, ""};
    return std::nullopt;
}

// Puts the method and target the parser read into `req`; false when the
// target does not parse, and then it is kept as sent (escapes and all), for
// the refusal's form to go by.
bool takeRequestLine(const RequestParser& parser, Request& req) {
    req.method = parser.method();
    if (req.setTarget(parser.target())) return true;
    req.target = parser.target();
    req.path = req.target.substr(0, req.target.find('?'));
    req.rawPath.clear();
    req.rawQuery.clear();
    return false;
}

// What a handler reads before its request asked for the body with
// Request::awaitBody: the body is not there, and waiting for it here would
// hold the thread.
class NotYetBody final : public BodyReader {
public:
    Result<std::size_t> read(std::span<char>) override {
        return fail("http: request body read before it arrived (the route must wait for it with awaitBody)");
    }
};

// ---- Handlers ---------------------------------------------------------------

// Runs the handler (or what it parked), marked for the monitor that hands a
// loop on when a handler keeps it too long. A failure is logged and answered
// 500, never carried further.
void callHandler(const ServerOptions& opts, Request& req, Response& res, const Handler& h) {
    struct Mark {
        RunnerMark& m = thisRunner();
        Mark() { m.count.fetch_add(1, std::memory_order_release); }
        ~Mark() { m.count.fetch_add(1, std::memory_order_release); }
    } mark;
    std::string failure;
    try {
        h(req, res);
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    log::error("http: handler failed", {{"path", req.path}, {"method", req.method}, {"error", failure}});
    (void)req.takePendingBody();
    (void)req.takePendingWork();
    res = refusal(opts, req, {500, "Internal Server Error\n"});
}

// Runs `fn` on a thread of the pool and resumes the coroutine on its loop when
// it is done. The frame stays suspended meanwhile, so `fn` may use what lives
// in it; the loops stay until every such job is over (State::running).
template <class Fn>
auto onWorker(StatePtr st, Fn* fn) {
    // Everything the initiation needs travels by value in it: it runs after
    // the coroutine has suspended.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [st = std::move(st), fn](auto handler) mutable {
            {
                std::lock_guard lock(st->mu);
                ++st->running;
            }
            auto job = [st, fn, handler = std::move(handler)]() mutable {
                (*fn)();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
                std::unique_lock lock(st->mu);
                --st->running;
                st->cv.notify_all();
                st->teardownIfIdle(lock);
            };
            st->workers.post(std::move(job));
        },
        asio::use_awaitable);
}

// Runs the handler here, on the loop, while a spare thread is free to take the
// loop over should the handler block. With none free (every thread busy, as
// when more pages are asked for than the CPUs can make), a handler run here
// would hold up the loop's reading and writing for all its connections, and
// they would be let in only one per hand-over: then the request waits its turn
// for a thread instead, first come first served, and the loop goes on.
asio::awaitable<void> runHandler(const StatePtr& st, Request& req, Response& res, const Handler& h) {
    auto call = [&] { callHandler(st->opts, req, res, h); };
    if (st->workers.idle() > 0)
        call();
    else
        co_await onWorker(st, &call);
}

// ---- Bodies -----------------------------------------------------------------

struct Gathered {
    std::unique_ptr<BodySpool> spool;
    std::optional<Error> failure;  // the spool itself failed (disk, descriptors)
    bool lost = false;             // the client went away or broke the framing
};

// Reads the body into a spool, at most `max` bytes and the one that tells more.
asio::awaitable<Gathered> gather(Conn& c, RequestParser& parser, const Request& req, std::int64_t max,
                                 bool& continueOwed) {
    Gathered g;
    g.spool = std::make_unique<BodySpool>(max, kSpoolMemory);
    if (req.contentLength > max) {
        g.spool->markTooLarge();  // refused before a byte is asked for
        co_return g;
    }
    if (continueOwed) {
        continueOwed = false;
        if (!co_await writeRaw(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
            g.lost = true;
            co_return g;
        }
    }
    parser.setSink([&g](std::string_view data) {
        if (auto r = g.spool->append(data); !r) {
            g.failure = r.error();
            return false;
        }
        return true;
    });
    while (!parser.is_done() && !g.spool->tooLarge() && !g.failure) {
        auto [ec, n] = co_await bhttp::async_read_some(c.socket, c.buf, parser, kTuple);
        if (ec && !g.failure) g.lost = true;
        if (ec) break;
    }
    parser.setSink(nullptr);
    co_return g;
}

// Reads away a small unread rest of the body; false when the connection must
// close. The answer waits for it, so a client that stalls gets no more than
// `patience` before the answer goes out and the connection closes after it.
asio::awaitable<bool> drain(Conn& c, RequestParser& parser, std::chrono::milliseconds patience) {
    if (auto left = parser.content_length_remaining(); left && *left > kMaxDrain) co_return false;
    auto start = parser.bodyBytes();
    struct Deadline {
        Conn& c;
        ~Deadline() { c.deadline = 0; }
    } bound{c};
    c.deadline = (std::chrono::steady_clock::now() + patience).time_since_epoch().count();
    while (!parser.is_done()) {
        auto [ec, n] = co_await bhttp::async_read_some(c.socket, c.buf, parser, kTuple);
        if (ec) co_return false;
        if (parser.bodyBytes() - start > kMaxDrain) co_return false;
    }
    co_return true;
}

// ---- Parked requests --------------------------------------------------------

// How a parked request's wait ended.
enum class Woken { Work, Left };

// What a parked request's Wakeup and its connection share. The connection's
// completion is taken exactly once, by the first of the work's wakeup and the
// client leaving; whatever comes after finds nothing to do, so a wakeup that
// comes late (the client gone, the server stopped) touches nothing.
struct ParkSignal {
    std::mutex mu;
    std::move_only_function<void(Woken)> complete;  // posts to the waiting loop; empty once taken
    std::atomic<bool> left{false};

    void end(Woken how) {
        std::move_only_function<void(Woken)> c;
        {
            std::lock_guard lock(mu);
            c = std::exchange(complete, nullptr);
        }
        if (c) c(how);
    }
};

class ConnWakeup final : public Wakeup {
public:
    explicit ConnWakeup(std::shared_ptr<ParkSignal> s) : sig_(std::move(s)) {}
    ConnWakeup(const ConnWakeup&) = delete;
    ConnWakeup& operator=(const ConnWakeup&) = delete;
    ~ConnWakeup() override { sig_->end(Woken::Work); }
    void resume() override { sig_->end(Woken::Work); }
    [[nodiscard]] bool abandoned() const override { return sig_->left.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<ParkSignal> sig_;
};

// Watches the socket of a parked request for its client's leaving. Bytes that
// arrive instead (a pipelined request, the rest of a body) end the watch: they
// stay for after the answer, and the client is taken to be there.
void watchForLeaving(tcp::socket& s, std::shared_ptr<ParkSignal> sig) {
    s.async_wait(tcp::socket::wait_read, [&s, sig = std::move(sig)](error_code ec) {
        if (ec) return;  // cancelled: the work woke the request first
        // Under the lock the connection cannot have been woken and moved on,
        // so the socket is still the one this wait was for.
        std::unique_lock lock(sig->mu);
        if (!sig->complete) return;
        char b;
        ssize_t n = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (!gone) return;
        sig->left = true;
        auto c = std::exchange(sig->complete, nullptr);
        lock.unlock();
        c(Woken::Left);
    });
}

// Starts the parked request's work and waits, holding no thread, until the
// work wakes it or its client leaves. The loops stay until every such wait is
// over (State::running), as for a handler run on a worker.
auto waitForWork(StatePtr st, Conn& c, WorkStart* start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Woken)>(
        [st = std::move(st), &c, start](auto handler) mutable {
            {
                std::lock_guard lock(st->mu);
                ++st->running;
            }
            auto sig = std::make_shared<ParkSignal>();
            sig->complete = [st, handler = std::move(handler)](Woken how) mutable {
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [handler = std::move(handler), how]() mutable { std::move(handler)(how); });
                // What runs next may block its loop: the monitor of a quiet server must look.
                if (st->monitorAsleep.load()) st->ringMonitor();
                std::unique_lock lock(st->mu);
                --st->running;
                st->cv.notify_all();
                st->teardownIfIdle(lock);
            };
            watchForLeaving(c.socket, sig);
            auto wakeup = std::make_shared<ConnWakeup>(sig);
            try {
                (*start)(std::move(wakeup));
            } catch (const std::exception& e) {
                // The Wakeup, dropped with the failed start, wakes the request.
                log::error("http: parked work did not start", {{"error", e.what()}});
            } catch (...) {
                log::error("http: parked work did not start", {{"error", "unknown exception"}});
            }
        },
        asio::use_awaitable);
}

// ---- One request ------------------------------------------------------------

// What follows an exchange.
enum class After {
    Next,    // the connection stays open for the next request
    Close,   // close now: the client went away, or sent nothing more
    Linger,  // the answer ended the connection, and the client may still be sending
};

// How the server closes a connection after its answer: lingering while the
// client may still be sending (the body is not read to its end, or more bytes
// wait, pipelined or not yet read), at once otherwise.
After closing(Conn& c, const RequestParser& parser) {
    error_code ec;
    bool more = !parser.is_done() || c.buf.size() > 0 || c.socket.available(ec) > 0;
    return more ? After::Linger : After::Close;
}

// Answers the server's own refusal, which ends the connection.
asio::awaitable<After> refuse(const StatePtr& st, Conn& c, const RequestParser& parser, const Request& req,
                              Refusal why) {
    Response res = refusal(st->opts, req, why);
    if (!co_await writeResponse(c, formatHead(req, res, true), req, res)) co_return After::Close;
    co_return closing(c, parser);
}

// Serves the request whose header `parser` holds.
asio::awaitable<After> exchange(const StatePtr& st, Conn& c, RequestParser& parser, const std::string& remote) {
    Request req;
    bool targetOK = takeRequestLine(parser, req);
    req.proto = parser.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.headers = std::move(parser.headers());
    if (auto why = headRefusal(parser, req)) co_return co_await refuse(st, c, parser, req, *why);
    if (!targetOK) co_return co_await refuse(st, c, parser, req, {400, "400 Bad Request"});
    req.host = req.headers.value("Host");
    req.remoteAddr = remote;
    auto length = parser.content_length();
    req.contentLength = length ? static_cast<std::int64_t>(*length) : parser.chunked() ? -1 : 0;
    bool continueOwed = !req.headers.value("Expect").empty() && parser.version() >= 11 && req.contentLength != 0;

    NotYetBody notYet;
    StringBody empty("");
    if (req.contentLength != 0)
        req.setBodyPending(&notYet);
    else
        req.body = &empty;

    Response res;
    req.offerParking();
    co_await runHandler(st, req, res, st->opts.handler);
    Gathered body;
    std::unique_ptr<BodyReader> spooled;
    // What the handler left for later, in whatever order it asks: its body
    // gathered, or work done elsewhere waited for; each then runs on.
    for (;;) {
        if (auto pending = req.takePendingBody()) {
            body = co_await gather(c, parser, req, pending->max, continueOwed);
            if (body.lost) co_return After::Close;
            if (body.failure) {
                log::error("http: request body not kept",
                           {{"path", req.path}, {"method", req.method}, {"error", *body.failure}});
                co_return co_await refuse(st, c, parser, req, {500, "500 Internal Server Error"});
            }
            spooled = body.spool->reader();
            req.setBodyArrived(spooled.get());
            co_await runHandler(st, req, res, pending->next);
            // What the handler made of a large body (a parsed JSON value and the
            // copies of its text) stays with the heap's arenas once freed.
            if (body.spool->size() >= static_cast<std::int64_t>(kLargeWorkBytes)) giveMemoryBackSoon();
            continue;
        }
        if (auto work = req.takePendingWork()) {
            Woken how = co_await waitForWork(st, c, &work->start);
            if (how == Woken::Left) co_return After::Close;
            error_code ignored;
            c.socket.cancel(ignored);  // the watch for the client's leaving
            co_await runHandler(st, req, res, work->next);
            continue;
        }
        break;
    }
    if (st->opts.finish) {
        auto finish = [&] {
            try {
                st->opts.finish(req, res);
            } catch (const std::exception& e) {
                log::error("http: finishing the answer failed", {{"path", req.path}, {"error", e.what()}});
            }
        };
        finish();
    }

    bool close = !parser.keep_alive() || st->stopping.load();
    if (!parser.is_done()) {
        // A client still waiting for "100 Continue" may or may not send the
        // body now; only closing leaves no doubt where the next request starts.
        if (continueOwed || req.bodyLimitHit() || (body.spool && body.spool->tooLarge()))
            close = true;
        else if (!close)
            close = !co_await drain(c, parser, st->opts.readHeaderTimeout);
    }
    Head head = formatHead(req, res, close || st->stopping.load());
    bool wrote = co_await writeResponse(c, head, req, res);
    // What an answer was made of (records, its text) stays with the heap's
    // arenas once freed; a large one is given back soon even while answers
    // keep coming, every other one once they stop (see tuneAllocator).
    if (heldBytes(res) >= kLargeWorkBytes) giveMemoryBackSoon();
    giveMemoryBackWhenQuiet();
    if (!wrote) co_return After::Close;
    if (!head.close) co_return After::Next;
    co_return closing(c, parser);
}

// ---- Closing ----------------------------------------------------------------

// Drops what has arrived, at most `budget` bytes of it, without copying it
// out of the kernel.
enum class Dropped { All, Budget, End };
Dropped dropArrived(tcp::socket& s, std::size_t budget) {
    std::array<char, 64 << 10> scrap;  // never written: MSG_TRUNC discards
    for (std::size_t dropped = 0; dropped < budget;) {
        ssize_t n = ::recv(s.native_handle(), scrap.data(), scrap.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Dropped::All;
        return Dropped::End;  // the client's end, or a failure
    }
    return Dropped::Budget;
}

// The graceful close after an answer that ends the connection while the
// client may still be sending (a refused upload, say). Closing at once with
// bytes unread would reset the connection, and the reset destroys the answer
// on its way to a client that reads only once it has sent everything. So the
// server stops sending, which the client reads as the end of the answer,
// reads on and drops what comes, and closes when the client does, when
// nothing came for ServerOptions::lingerQuiet, or after lingerTotal in all.
// It holds no thread and no buffer, and a stop ends it as it ends an idle
// wait; the loop's sweep ends the waits that overrun.
asio::awaitable<void> linger(const StatePtr& st, Conn& c) {
    using Clock = std::chrono::steady_clock;
    error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    const auto end = Clock::now() + st->opts.lingerTotal;
    c.idle = true;
    while (!st->stopping.load() && Clock::now() < end) {
        Dropped d = dropArrived(c.socket, kLingerTurn);
        if (d == Dropped::End) break;
        if (d == Dropped::Budget) {
            // A fast sender: let the loop's other connections have their turn.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            continue;
        }
        // The wait sees only bytes that arrive from now on: what had come is
        // dropped above, to the last byte.
        c.deadline = std::min(end, Clock::now() + st->opts.lingerQuiet).time_since_epoch().count();
        auto [waited] = co_await c.socket.async_wait(tcp::socket::wait_read, kTuple);
        c.deadline = 0;
        if (waited) break;  // quiet for too long, past the end, or stopped
    }
    c.idle = false;
}

// ---- One connection ---------------------------------------------------------

// Keeps the connection in its loop's registry for its lifetime.
struct Registration {
    StatePtr st;
    Loop& loop;
    Conn& conn;
    bool admitted;
    Registration(StatePtr s, Loop& l, Conn& c) : st(std::move(s)), loop(l), conn(c), admitted(admit(*st, loop, conn)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
        if (admitted) leave(*st, loop, conn);
    }
};

// Serves the connection's requests; Close or Linger at its end.
asio::awaitable<After> serveConnection(const StatePtr& st, Conn& conn, const std::string& remote) {
    const ServerOptions& opts = st->opts;
    auto deadline = [&] {
        return (std::chrono::steady_clock::now() + opts.readHeaderTimeout).time_since_epoch().count();
    };
    // The header timer runs from the connection's start for its first
    // request, and from the first byte of each later one.
    conn.deadline = deadline();
    for (bool first = true;; first = false) {
        if (conn.buf.size() == 0) {
            if (!first && st->stopping.load()) co_return After::Close;
            conn.idle = true;
            auto [ec] = co_await conn.socket.async_wait(tcp::socket::wait_read, kTuple);
            conn.idle = false;
            if (ec) co_return After::Close;
        }
        if (!first) conn.deadline = deadline();
        RequestParser parser(static_cast<std::uint32_t>(std::min<std::size_t>(opts.maxHeaderBytes, UINT32_MAX)));
        auto [ec, n] = co_await bhttp::async_read_header(conn.socket, conn.buf, parser, kTuple);
        conn.deadline = 0;
        if (ec) {
            auto why = framingRefusal(ec);
            if (!why) co_return After::Close;
            Request req;
            (void)takeRequestLine(parser, req);
            Response res = refusal(opts, req, *why);
            bool wrote = co_await writeResponse(conn, formatHead(req, res, true), req, res);
            // The rest of a head or body that broke the framing may still be on its way.
            co_return wrote ? After::Linger : After::Close;
        }
        if (After after = co_await exchange(st, conn, parser, remote); after != After::Next) co_return after;
    }
}

}  // namespace

std::string formatEndpoint(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

bool admit(Server::State& st, Loop& loop, Conn& c) {
    std::lock_guard lock(st.mu);
    if (st.stopping.load()) return false;
    ++st.connCount;
    loop.conns.insert(&c);
    return true;
}

void leave(Server::State& st, Loop& loop, Conn& c) {
    std::lock_guard lock(st.mu);
    loop.conns.erase(&c);
    --st.connCount;
    st.cv.notify_all();
}

asio::awaitable<void> session(StatePtr st, Loop& loop, tcp::socket sock) {
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.native_non_blocking(true, ignored);
    std::string remote = formatEndpoint(sock.remote_endpoint(ignored));
    Conn conn(loop, std::move(sock));
    {
        Registration reg(st, loop, conn);
        if (reg.admitted) {
            // Whatever fails here ends this connection alone, with one line.
            try {
                if (co_await serveConnection(st, conn, remote) == After::Linger) co_await linger(st, conn);
            } catch (const std::exception& e) {
                log::error("http: connection failed", {{"remote_addr", remote}, {"error", e.what()}});
            } catch (...) {
                log::error("http: connection failed", {{"remote_addr", remote}, {"error", "unknown exception"}});
            }
        }
    }
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn.socket.close(ignored);
}

}  // namespace tamsel::platform::http::detail
