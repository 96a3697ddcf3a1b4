// The HTTP/1.1 server: listening, the event loops, accepting, and the stop.
// One connection's work is in http_connection.cpp, the handler threads in
// worker_pool.cpp. (These two translation units alone include Asio and Beast:
// they cost half a minute and a gigabyte of compiler memory.)
//
// Layout: N event loops (io_contexts), each run by exactly one thread, N from
// the CPUs this process may use. One acceptor on the first loop deals new
// connections round-robin to the loops, so the spread is even and a second
// process cannot silently share the port (as it could with SO_REUSEPORT).
// Handlers run on a fixed pool of workers; nothing else starts a thread, so
// the count never depends on the connections.

#include "platform/http_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http_server_state.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"

namespace tamsel::platform::http {

using namespace detail;

namespace {

using boost::system::error_code;
using namespace std::chrono_literals;

constexpr asio::as_tuple_t<asio::use_awaitable_t<>> kTuple;
// How often each loop looks for headers that overran their time.
constexpr auto kDeadlineSweep = 50ms;
// Accepting again after a failure (out of descriptors, mostly): from the
// first to the last wait, doubling.
constexpr auto kAcceptRetryFirst = 5ms;
constexpr auto kAcceptRetryLast = 1s;
constexpr std::size_t kMaxLoops = 8;
// Workers per usable CPU, and the bounds: handlers block on the database and
// on outbound calls, so there are more workers than CPUs, but never more than
// this many whatever comes in.
constexpr std::size_t kWorkersPerCPU = 4;
constexpr std::size_t kMinWorkers = 8;
constexpr std::size_t kMaxWorkers = 64;

// ---- Threads ----------------------------------------------------------------

// A loop's thread. No exception ends it: a completion that throws is logged
// and the loop goes on.
void runLoop(Loop& loop) {
    while (true) {
        try {
            loop.ioc.run();
            return;
        } catch (const std::exception& e) {
            log::error("http: event loop caught a failure", {{"error", e.what()}});
        } catch (...) {
            log::error("http: event loop caught a failure", {{"error", "unknown exception"}});
        }
    }
}

// Cancels the header reads of this loop that overran their time.
asio::awaitable<void> sweepDeadlines(Loop& loop) {
    asio::steady_timer timer(loop.ioc);
    while (true) {
        timer.expires_after(kDeadlineSweep);
        auto [ec] = co_await timer.async_wait(kTuple);
        if (ec) co_return;
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        for (Conn* c : loop.conns) {
            if (c->headerDeadline == 0 || c->headerDeadline > now) continue;
            error_code ignored;
            c->socket.cancel(ignored);
        }
    }
}

// ---- Accepting --------------------------------------------------------------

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
    auto backoff = kAcceptRetryFirst;
    bool failing = false;  // inside a burst of failures, already logged
    asio::steady_timer timer(st->loops.front()->ioc);
    while (true) {
        Loop& loop = *st->loops[st->nextLoop++ % st->loops.size()];
        auto [ec, sock] = co_await st->acceptor->async_accept(loop.ioc, kTuple);
        if (st->stopping.load() || !st->acceptor->is_open()) co_return;
        if (ec) {
            // Out of descriptors (or a like fault): the open connections go on
            // being served; accepting resumes when the wait is over.
            if (!failing) log::error("http: accept failed, retrying", {{"error", ec.message()}});
            failing = true;
            timer.expires_after(backoff);
            co_await timer.async_wait(kTuple);
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, kAcceptRetryLast);
            continue;
        }
        if (failing) log::info("http: accepting again");
        failing = false;
        backoff = kAcceptRetryFirst;
        asio::co_spawn(loop.ioc, session(st, loop, std::move(sock)), asio::detached);
    }
}

// ---- Listening --------------------------------------------------------------

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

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

Result<void> bindAcceptor(tcp::acceptor& acc, const ListenAddr& la) {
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

// Connections and spooled bodies cost descriptors; the soft limit is often far
// below what the system allows.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

Result<void> listenOn(Server::State& st) {
    if (st.acceptor) return fail("http: server already listening");
    auto la = resolveListen(st.opts.addr);
    if (!la) return fail(la.error());
    raiseDescriptorLimit();
    std::size_t n = st.opts.ioThreads > 0 ? static_cast<std::size_t>(st.opts.ioThreads)
                                          : std::clamp<std::size_t>(usableCPUs(), 1, kMaxLoops);
    for (std::size_t i = 0; i < n; ++i) st.loops.push_back(std::make_unique<Loop>());
    st.acceptor.emplace(st.loops.front()->ioc);
    if (auto r = bindAcceptor(*st.acceptor, *la); !r) {
        st.acceptor.reset();  // before the loop it belongs to
        st.loops.clear();
        return r;
    }
    error_code ec;
    st.port = st.acceptor->local_endpoint(ec).port();
    return ok();
}

std::size_t workerCount(const ServerOptions& opts) {
    if (opts.workers > 0) return static_cast<std::size_t>(opts.workers);
    return std::clamp(usableCPUs() * kWorkersPerCPU, kMinWorkers, kMaxWorkers);
}

}  // namespace

void Server::State::teardownIfIdle(std::unique_lock<std::mutex>& lock) {
    if (!loopsJoined || inflight > 0 || loops.empty()) return;
    decltype(acceptor) acc;
    decltype(guards) gs;
    decltype(loops) ls;
    acc.swap(acceptor);
    gs.swap(guards);
    ls.swap(loops);
    lock.unlock();
    acc.reset();
    gs.clear();
    ls.clear();  // what a forced stop left suspended goes with its loop
    lock.lock();
}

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
    if (st->workers.start(workerCount(st->opts)) == 0) {
        std::lock_guard lock(st->mu);
        st->serving = false;
        return fail("http: no worker thread could be started");
    }
    asio::co_spawn(st->loops.front()->ioc, acceptLoop(st), asio::detached);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(st->mu);
        for (auto& loop : st->loops) {
            st->guards.push_back(asio::make_work_guard(loop->ioc));
            asio::co_spawn(loop->ioc, sweepDeadlines(*loop), asio::detached);
        }
    }
    for (auto& loop : st->loops) {
        try {
            threads.emplace_back([&l = *loop] { runLoop(l); });
        } catch (const std::system_error& e) {
            // Not even one thread per loop: stop what started and report it.
            log::error("http: event loop thread not started", {{"error", e.what()}});
            for (auto& l : st->loops) l->ioc.stop();
            for (auto& t : threads) t.join();
            st->workers.stop();
            std::unique_lock lock(st->mu);
            st->done = true;
            st->loopsJoined = true;
            st->teardownIfIdle(lock);
            return fail("http: start event loops: " + std::string(e.what()));
        }
    }
    {
        std::unique_lock lock(st->mu);
        st->cv.wait(lock, [&] { return st->done; });
    }
    for (auto& t : threads) t.join();
    st->workers.stop();
    std::unique_lock lock(st->mu);
    st->loopsJoined = true;
    bool forced = st->forced;
    st->teardownIfIdle(lock);
    lock.unlock();
    // After a forced stop, handlers still running finish on their own.
    if (!forced) st->workers.join();
    return ok();
}

Result<void> Server::shutdown(std::chrono::milliseconds limit) {
    StatePtr st = state_;
    auto deadline = std::chrono::steady_clock::now() + limit;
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
        for (auto& loop : st->loops) {
            Loop* l = loop.get();
            bool first = l == st->loops.front().get();
            asio::post(l->ioc, [st, l, first] {
                error_code ignored;
                if (first && st->acceptor) st->acceptor->close(ignored);
                for (Conn* c : l->conns)
                    if (c->quiescent()) c->socket.cancel(ignored);
            });
        }
    }
    std::unique_lock lock(st->mu);
    bool drained = st->cv.wait_until(lock, deadline, [&] { return st->connCount == 0 && st->acceptDone; });
    st->done = true;
    st->forced = !drained;
    for (auto& loop : st->loops) loop->ioc.stop();
    st->cv.notify_all();
    if (!drained) return fail(ErrDeadlineExceeded);
    return ok();
}

}  // namespace tamsel::platform::http
