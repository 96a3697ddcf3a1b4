// The HTTP/1.1 server over Boost.Beast and Asio (the only translation unit that
// includes them: they cost half a minute and a gigabyte of compiler memory).
//
// Layout: N event loops (io_contexts), each run by one thread. One acceptor on
// the first loop deals new connections round-robin to the loops, so the spread
// is even and a second process cannot silently share the port (as it could with
// SO_REUSEPORT). Every connection is a coroutine on its own strand:
//   wait until readable (no timer: idle keep-alive connections cost nothing)
//   -> read the header against a deadline (the monitor cancels overruns)
//   -> run the handler inline; its body reads are synchronous socket reads
//   -> drain a bounded unread rest of the body, or close
//   -> write the answer: memory gathered into sendmsg, files and large
//      embedded files by sendfile.
// A handler may block. A monitor notices a loop whose threads have all been
// inside handlers for a tick (a millisecond) or more and gives it another
// thread; surplus threads leave once their handler is done.

#include "platform/http_server.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/log.hpp"
#include "platform/strings.hpp"

namespace tamsel::platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Acceptor = asio::basic_socket_acceptor<tcp, Strand>;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using namespace std::chrono_literals;

constexpr asio::as_tuple_t<asio::use_awaitable_t<>> kTuple;
// Unread request body the server still reads away to keep the connection.
constexpr std::int64_t kMaxDrain = 256 << 10;
// File ranges up to this size travel in the same write as the header.
constexpr std::int64_t kInlineFile = 64 << 10;
// Embedded bytes from this size on go out by sendfile from the executable.
constexpr std::size_t kImageSendfile = 16 << 10;
// The monitor looks at the loops every millisecond while requests come in,
// backing off to this while none do.
constexpr auto kMonitorTick = 1ms;
constexpr auto kMonitorIdleTick = 16ms;
// How often it looks for headers that overran their time.
constexpr auto kDeadlineSweep = 50ms;

struct Loop {
    asio::io_context ioc;
    std::atomic<int> free{0};  // runner threads not inside a handler
    std::atomic<std::uint64_t> handlerStarts{0};
    std::uint64_t seenStarts = 0;  // the monitor's view at its last tick
    bool stalled = false;
};

struct Conn {
    explicit Conn(Socket s) : socket(std::move(s)) {}
    Socket socket;
    beast::flat_buffer buf;
    // While a header is being read: when it must be complete (steady clock,
    // nanoseconds); 0 otherwise. The monitor cancels what overruns it.
    std::atomic<std::int64_t> headerDeadline{0};
    bool active = false;  // between a request's header and the end of its answer
    // Safe to close at shutdown: waiting, and no byte of a next request read.
    [[nodiscard]] bool quiescent() const { return !active && buf.size() == 0; }
};

}  // namespace

struct Server::State {
    explicit State(ServerOptions o) : opts(std::move(o)) {}
    ServerOptions opts;

    std::mutex mu;
    std::condition_variable cv;
    std::unordered_set<std::shared_ptr<Conn>> conns;
    int runners = 0;
    bool serving = false;
    bool done = false;    // shutdown finished (gracefully or not)
    bool acceptDone = false;
    bool forced = false;  // ... with requests still running
    std::atomic<bool> stopping{false};

    std::vector<std::unique_ptr<Loop>> loops;
    std::optional<Strand> acceptStrand;
    std::optional<Acceptor> acceptor;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::size_t nextLoop = 0;  // accept coroutine only
    std::uint16_t port = 0;
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

// ---- Threads ----------------------------------------------------------------

void runLoop(StatePtr st, Loop& loop) {
    bool counted = true;  // still counted in loop.free
    while (true) {
        loop.ioc.run_one();
        if (loop.ioc.stopped()) break;
        // Another thread serves this loop now: leave.
        int f = loop.free.load();
        while (f > 1 && !loop.free.compare_exchange_weak(f, f - 1)) {
        }
        if (f > 1) {
            counted = false;
            break;
        }
    }
    if (counted) loop.free.fetch_sub(1);
    std::unique_lock lock(st->mu);
    --st->runners;
    st->cv.notify_all();
    if (!st->forced || st->runners > 0) return;
    // The last thread out after a forced stop: no handler runs any more, so
    // what the stop left suspended in the loops can go now.
    decltype(st->acceptor) acceptor;
    decltype(st->acceptStrand) acceptStrand;
    decltype(st->guards) guards;
    decltype(st->loops) loops;
    acceptor.swap(st->acceptor);
    acceptStrand.swap(st->acceptStrand);
    guards.swap(st->guards);
    loops.swap(st->loops);
    lock.unlock();
    acceptor.reset();
    acceptStrand.reset();
    guards.clear();
    loops.clear();
}

// Caller holds st->mu.
void spawnRunner(const StatePtr& st, Loop& loop) {
    loop.free.fetch_add(1);
    ++st->runners;
    std::thread([st, &loop] { runLoop(st, loop); }).detach();
}

// Cancels the header reads that overran their time.
void sweepDeadlines(const StatePtr& st) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (const auto& c : st->conns) {
        auto d = c->headerDeadline.load();
        if (d == 0 || d > now) continue;
        asio::post(c->socket.get_executor(), [c, now] {
            auto deadline = c->headerDeadline.load();
            error_code ignored;
            if (deadline != 0 && deadline <= now) c->socket.cancel(ignored);
        });
    }
}

void monitor(const StatePtr& st) {
    std::unique_lock lock(st->mu);
    auto tick = kMonitorTick;
    auto nextSweep = std::chrono::steady_clock::now() + kDeadlineSweep;
    std::uint64_t lastStarts = 0;
    while (!st->done) {
        st->cv.wait_for(lock, tick);
        if (st->done) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= nextSweep) {
            sweepDeadlines(st);
            nextSweep = now + kDeadlineSweep;
        }
        bool busy = false;
        std::uint64_t starts = 0;
        for (auto& loop : st->loops) {
            auto loopStarts = loop->handlerStarts.load();
            starts += loopStarts;
            if (loop->free.load() > 0) {
                loop->stalled = false;
                continue;
            }
            busy = true;
            if (loop->stalled && loopStarts == loop->seenStarts) {
                spawnRunner(st, *loop);
                loop->stalled = false;
            } else {
                loop->stalled = true;
                loop->seenStarts = loopStarts;
            }
        }
        // Quick ticks while requests come in, slow ones while the server idles.
        tick = busy || starts != lastStarts ? kMonitorTick : std::min<std::chrono::milliseconds>(tick * 2, kMonitorIdleTick);
        lastStarts = starts;
    }
}

// ---- Small helpers ----------------------------------------------------------

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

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

// The answers the server gives itself before closing, as Go words them.
std::string plainReply(std::string_view statusLine, std::string_view body) {
    return "HTTP/1.1 " + std::string(statusLine) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
}

bool isParseError(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

std::optional<std::string> framingReply(const error_code& ec) {
    if (ec == bhttp::error::header_limit)
        return plainReply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    // A client that hangs up, times out or is cancelled gets no answer.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || !isParseError(ec))
        return std::nullopt;
    return plainReply("400 Bad Request", "400 Bad Request");
}

Error readError(const error_code& ec) {
    if (ec == bhttp::error::partial_message || ec == asio::error::eof) return Error("unexpected EOF");
    return Error("read request body: " + ec.message());
}

// The request body, read synchronously from the connection by the handler.
class ConnBody final : public BodyReader {
public:
    ConnBody(Conn& c, Parser& p, bool expectContinue) : conn_(c), parser_(p), expectContinue_(expectContinue) {}

    Result<std::size_t> read(std::span<char> buf) override {
        if (error_) return fail(*error_);
        if (parser_.is_done() || buf.empty()) return 0;
        if (expectContinue_ && !continueSent_) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            error_code ec;
            asio::write(conn_.socket, asio::buffer(kContinue.data(), kContinue.size()), ec);
            continueSent_ = true;
            if (ec) return failWith(ec);
        }
        while (true) {
            auto& body = parser_.get().body();
            body.data = buf.data();
            body.size = buf.size();
            error_code ec;
            bhttp::read_some(conn_.socket, conn_.buf, parser_, ec);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) return failWith(ec);
            std::size_t n = buf.size() - parser_.get().body().size;
            if (n > 0 || parser_.is_done()) return n;
        }
    }

    [[nodiscard]] bool failed() const { return error_.has_value(); }
    [[nodiscard]] bool continueOwed() const { return expectContinue_ && !continueSent_; }

private:
    Result<std::size_t> failWith(const error_code& ec) {
        error_ = readError(ec);
        return fail(*error_);
    }

    Conn& conn_;
    Parser& parser_;
    bool expectContinue_;
    bool continueSent_ = false;
    std::optional<Error> error_;
};

// ---- Writing ----------------------------------------------------------------

// Writes the whole gather list itself (no completion round trip when the
// socket takes it at once); `more` holds the last packet back for what follows.
asio::awaitable<bool> sendAll(Socket& s, std::vector<iovec>& iov, bool more) {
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

asio::awaitable<bool> sendFile(Socket& s, int fd, std::int64_t offset, std::int64_t length) {
    auto off = static_cast<off_t>(offset);
    std::int64_t left = length;
    while (left > 0) {
        ssize_t n = ::sendfile(s.native_handle(), fd, &off, static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 20)));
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
// (when the handler set none) a sniffed Content-Type, as Go's server adds them.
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
        if (!hasType && size > 0) out.append("Content-Type: ").append(detectContentType(bodyHead(res, 512))).append("\r\n");
        // A HEAD answer may announce the length of the body it leaves out.
        if (!head) out.append("Content-Length: ").append(std::to_string(size)).append("\r\n");
        else if (declaredLength) out.append("Content-Length: ").append(*declaredLength).append("\r\n");
        else if (size > 0) out.append("Content-Length: ").append(std::to_string(size)).append("\r\n");
    }
    if (close) out.append("Connection: close\r\n");
    else if (req.proto == "HTTP/1.0") out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    return {std::move(out), close};
}

// Writes the answer; false when the connection failed.
asio::awaitable<bool> writeResponse(Conn& c, Head head, const Request& req, const Response& res) {
    Socket& s = c.socket;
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

// Reads away a small unread rest of the body; false when the connection must close.
asio::awaitable<bool> drain(Conn& c, Parser& parser) {
    if (auto left = parser.content_length_remaining(); left && *left > static_cast<std::uint64_t>(kMaxDrain))
        co_return false;
    std::array<char, 16384> scratch;
    std::int64_t total = 0;
    while (!parser.is_done()) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        auto [ec, n] = co_await bhttp::async_read_some(c.socket, c.buf, parser, kTuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return false;
        total += static_cast<std::int64_t>(scratch.size() - parser.get().body().size);
        if (total > kMaxDrain) co_return false;
    }
    co_return true;
}

// ---- One request ------------------------------------------------------------

// Serves the request whose header `parser` holds; true to keep the connection.
asio::awaitable<bool> exchange(const StatePtr& st, Loop& loop, Conn& c, Parser& parser, const std::string& remote) {
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    if (req.headers.has("Transfer-Encoding") && !parser.chunked()) {
        co_await writeRaw(c, plainReply("501 Not Implemented", "Unsupported transfer encoding"));
        co_return false;
    }
    if (!req.setTarget(msg.target())) {
        co_await writeRaw(c, plainReply("400 Bad Request", "400 Bad Request"));
        co_return false;
    }
    req.host = req.headers.value("Host");
    req.remoteAddr = remote;
    auto length = parser.content_length();
    req.contentLength = length ? static_cast<std::int64_t>(*length) : parser.chunked() ? -1 : 0;

    bool expectContinue = false;
    if (auto expect = req.headers.value("Expect"); !expect.empty()) {
        if (!equalFoldASCII(expect, "100-continue")) {
            co_await writeRaw(c, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            co_return false;
        }
        expectContinue = msg.version() >= 11 && req.contentLength != 0;
    }
    ConnBody body(c, parser, expectContinue);
    req.body = &body;

    Response res;
    bool crashed = false;
    loop.free.fetch_sub(1);
    loop.handlerStarts.fetch_add(1);
    try {
        st->opts.handler(req, res);
    } catch (const std::exception& e) {
        crashed = true;
        log::info("http: panic serving " + remote, {{"error", e.what()}});
    } catch (...) {
        crashed = true;
        log::info("http: panic serving " + remote, {{"error", "unknown exception"}});
    }
    loop.free.fetch_add(1);
    if (crashed) co_return false;

    bool close = !msg.keep_alive() || st->stopping.load();
    if (!parser.is_done()) {
        // A client still waiting for "100 Continue" may or may not send the
        // body now; only closing leaves no doubt where the next request starts.
        if (body.failed() || body.continueOwed() || req.bodyLimitHit()) close = true;
        else if (!close) close = !co_await drain(c, parser);
    }
    Head head = formatHead(req, res, close || st->stopping.load());
    bool wrote = co_await writeResponse(c, head, req, res);
    co_return wrote && !head.close;
}

// ---- One connection ---------------------------------------------------------

// Adds a connection to the registry for its lifetime; refused once stopping.
struct Registration {
    StatePtr st;
    std::shared_ptr<Conn> conn;
    bool admitted = false;
    Registration(StatePtr s, std::shared_ptr<Conn> c) : st(std::move(s)), conn(std::move(c)) {
        std::lock_guard lock(st->mu);
        if (st->stopping.load()) return;
        st->conns.insert(conn);
        admitted = true;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
        std::lock_guard lock(st->mu);
        st->conns.erase(conn);
        st->cv.notify_all();
    }
};

asio::awaitable<void> serveConnection(StatePtr st, Loop& loop, Socket sock) {
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.native_non_blocking(true, ignored);
    std::string remote = formatEndpoint(sock.remote_endpoint(ignored));
    auto conn = std::make_shared<Conn>(std::move(sock));
    Registration reg(st, conn);
    if (!reg.admitted) co_return;
    const ServerOptions& opts = st->opts;
    bool first = true;
    while (true) {
        // The header timer runs from the connection's start for its first
        // request, and from the first byte of each later one.
        if (!first && conn->buf.size() == 0) {
            if (st->stopping.load()) break;
            auto [ec] = co_await conn->socket.async_wait(tcp::socket::wait_read, kTuple);
            if (ec) break;
        }
        first = false;
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.maxHeaderBytes, UINT32_MAX)));
        parser.body_limit(boost::none);
        conn->headerDeadline = (std::chrono::steady_clock::now() + opts.readHeaderTimeout).time_since_epoch().count();
        auto [ec, n] = co_await bhttp::async_read_header(conn->socket, conn->buf, parser, kTuple);
        conn->headerDeadline = 0;
        if (ec) {
            if (auto reply = framingReply(ec)) co_await writeRaw(*conn, *reply);
            break;
        }
        conn->active = true;
        bool keep = co_await exchange(st, loop, *conn, parser, remote);
        conn->active = false;
        if (!keep) break;
    }
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn->socket.close(ignored);
}

asio::awaitable<void> session(StatePtr st, Loop& loop, Socket sock) {
    try {
        co_await serveConnection(std::move(st), loop, std::move(sock));
    } catch (const std::exception& e) {
        log::info("http: connection failed", {{"error", e.what()}});
    }
}

// Marks the accept loop's end, however it ends.
struct AcceptExit {
    StatePtr st;
    ~AcceptExit() {
        std::lock_guard lock(st->mu);
        st->acceptDone = true;
        st->cv.notify_all();
    }
};

asio::awaitable<void> acceptLoop(StatePtr st) {
    AcceptExit exit{st};
    auto backoff = 5ms;
    asio::steady_timer timer(*st->acceptStrand);
    while (true) {
        Loop& loop = *st->loops[st->nextLoop++ % st->loops.size()];
        auto [ec, sock] = co_await st->acceptor->async_accept(asio::make_strand(loop.ioc), kTuple);
        if (st->stopping.load() || !st->acceptor->is_open()) co_return;
        if (ec) {
            log::info("http: Accept error", {{"error", ec.message()}, {"retry_ms", backoff.count()}});
            timer.expires_after(backoff);
            co_await timer.async_wait(kTuple);
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
            continue;
        }
        backoff = 5ms;
        auto ex = sock.get_executor();
        asio::co_spawn(ex, session(st, loop, std::move(sock)), asio::detached);
    }
}

// ---- Listening --------------------------------------------------------------

struct ListenAddr {
    tcp::endpoint endpoint;
    bool anyHost = false;
    std::string shown;  // as Go shows it in errors
};

Result<ListenAddr> resolveListen(std::string_view addr) {
    auto bad = [&](std::string_view why) {
        return fail("listen tcp: address " + std::string(addr) + ": " + std::string(why));
    };
    std::string_view host, port;
    if (addr.starts_with('[')) {
        auto end = addr.find(']');
        if (end == std::string_view::npos) return bad("missing ']' in address");
        host = addr.substr(1, end - 1);
        std::string_view rest = addr.substr(end + 1);
        if (!rest.starts_with(':')) return bad("missing port in address");
        port = rest.substr(1);
    } else {
        auto colon = addr.rfind(':');
        if (colon == std::string_view::npos) return bad("missing port in address");
        host = addr.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
        port = addr.substr(colon + 1);
    }
    auto num = parseInt64(port);
    if (!num || *num < 0 || *num > 65535 || port.starts_with('+') || port.starts_with('-'))
        return bad("invalid port");
    auto p = static_cast<std::uint16_t>(*num);
    ListenAddr out;
    if (host.empty()) {
        out.endpoint = tcp::endpoint(tcp::v6(), p);
        out.anyHost = true;
        out.shown = ":" + std::to_string(p);
        return out;
    }
    error_code ec;
    auto ip = asio::ip::make_address(std::string(host), ec);
    if (ec) {
        asio::io_context ioc;
        tcp::resolver resolver(ioc);
        auto results = resolver.resolve(std::string(host), "", ec);
        if (ec || results.empty()) return fail("listen tcp: lookup " + std::string(host) + ": no such host");
        ip = results.begin()->endpoint().address();
        for (const auto& r : results)
            if (r.endpoint().address().is_v4()) {
                ip = r.endpoint().address();
                break;
            }
    }
    out.endpoint = tcp::endpoint(ip, p);
    out.shown = formatEndpoint(out.endpoint);
    return out;
}

Result<void> bindAcceptor(Acceptor& acc, const ListenAddr& la) {
    auto failed = [&](std::string_view op, const error_code& ec) {
        error_code ignored;
        acc.close(ignored);
        return fail("listen tcp " + la.shown + ": " + std::string(op) + ": " + lowerFirst(ec.message()));
    };
    tcp::endpoint ep = la.endpoint;
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec && la.anyHost) {
        // No IPv6 on this host: every IPv4 address instead.
        ep = tcp::endpoint(tcp::v4(), ep.port());
        acc.open(ep.protocol(), ec);
    }
    if (ec) return failed("socket", ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (la.anyHost && ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) return failed("bind", ec);
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listen", ec);
    return ok();
}

Result<void> listenOn(Server::State& st) {
    if (st.acceptor) return fail("http: server already listening");
    auto la = resolveListen(st.opts.addr);
    if (!la) return fail(la.error());
    int n = st.opts.ioThreads;
    if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    for (int i = 0; i < n; ++i) st.loops.push_back(std::make_unique<Loop>());
    st.acceptStrand.emplace(asio::make_strand(st.loops.front()->ioc));
    st.acceptor.emplace(*st.acceptStrand);
    if (auto r = bindAcceptor(*st.acceptor, *la); !r) {
        st.acceptor.reset();  // before the loop it belongs to
        st.acceptStrand.reset();
        st.loops.clear();
        return r;
    }
    error_code ec;
    st.port = st.acceptor->local_endpoint(ec).port();
    return ok();
}

}  // namespace

Server::Server(ServerOptions opts) : state_(std::make_shared<State>(std::move(opts))) {}

Server::~Server() {
    bool running;
    {
        std::lock_guard lock(state_->mu);
        running = state_->serving && !state_->done;
    }
    if (running) (void)shutdown(0ms);
}

Result<void> Server::listen() { return listenOn(*state_); }

std::uint16_t Server::port() const { return state_->port; }

Result<void> Server::serve() {
    StatePtr st = state_;
    {
        std::lock_guard lock(st->mu);
        if (st->serving) return fail("http: server already serving");
        if (st->done) return ok();
        st->serving = true;
    }
    if (!st->acceptor) {
        if (auto r = listenOn(*st); !r) {
            std::lock_guard lock(st->mu);
            st->serving = false;
            return r;
        }
    }
    asio::co_spawn(*st->acceptStrand, acceptLoop(st), asio::detached);
    {
        std::lock_guard lock(st->mu);
        for (auto& loop : st->loops) {
            st->guards.push_back(asio::make_work_guard(loop->ioc));
            spawnRunner(st, *loop);
        }
    }
    std::thread watcher([st] { monitor(st); });
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->done; });
    lock.unlock();
    watcher.join();
    lock.lock();
    // After a forced stop, threads still inside handlers finish on their own.
    if (!st->forced) st->cv.wait(lock, [&] { return st->runners == 0; });
    return ok();
}

Result<void> Server::shutdown(std::chrono::milliseconds limit) {
    StatePtr st = state_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::shared_ptr<Conn>> open;
    {
        std::lock_guard lock(st->mu);
        if (st->done) return st->forced ? fail(ErrDeadlineExceeded) : ok();
        st->stopping = true;
        if (!st->serving) {
            // Nothing runs yet: only the listener to close.
            st->done = true;
            error_code ignored;
            if (st->acceptor) st->acceptor->close(ignored);
            st->cv.notify_all();
            return ok();
        }
        open.assign(st->conns.begin(), st->conns.end());
    }
    if (st->acceptor)
        asio::post(*st->acceptStrand, [st] {
            error_code ignored;
            st->acceptor->close(ignored);
        });
    for (const auto& c : open)
        asio::post(c->socket.get_executor(), [c] {
            error_code ignored;
            if (c->quiescent()) c->socket.cancel(ignored);
        });
    std::unique_lock lock(st->mu);
    bool drained = st->cv.wait_until(lock, deadline, [&] { return st->conns.empty() && st->acceptDone; });
    st->done = true;
    st->forced = !drained;
    for (auto& loop : st->loops) loop->ioc.stop();
    st->cv.notify_all();
    if (!drained) return fail(ErrDeadlineExceeded);
    return ok();
}

}  // namespace tamsel::platform::http
