// The HTTP/1.1 server: listening, the event loops, accepting, and the stop.
// One connection's work is in http_connection.cpp, the pool of threads that
// run the loops in worker_pool.cpp. (These two translation units alone
// include Asio and Beast: they cost half a minute and a gigabyte of compiler
// memory.)
//
// Layout: N event loops (io_contexts), N from the CPUs this process may use.
// One acceptor on the first loop deals new connections round-robin to the
// loops, so the spread is even and a second process cannot silently share the
// port (as it could with SO_REUSEPORT).
//
// Threads: a fixed pool, one per loop and the spares (ServerOptions::workers),
// and one monitor. Handlers run on the thread that runs their loop: handing
// each request to another thread and back cost more than the page itself. A
// handler may block, though, so the monitor looks at every loop each
// millisecond, and a loop whose runner has been inside one handler for two
// looks is given to a spare thread; the old runner finishes its handler and
// goes back to the pool. Once no spare is free, requests queue for the pool's
// threads instead (http_connection.cpp), and the loops go on with their
// connections. Nothing else starts a thread, so the count never depends on the
// connections. A busy loop's thread looks for work a little while before it
// sleeps, while no other thread wants its CPU (kLookBeforeSleep).

#include "platform/http_server.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>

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
// How often a loop looks for headers that overran their time, while it has
// connections that await one.
constexpr auto kDeadlineSweep = 50ms;
// Accepting again after a failure (out of descriptors, mostly): from the
// first to the last wait, doubling.
constexpr auto kAcceptRetryFirst = 5ms;
constexpr auto kAcceptRetryLast = 1s;
constexpr std::size_t kMaxLoops = 8;
// Spare threads per usable CPU, and the bounds: handlers block on the
// database and on outbound calls, so there are more spares than CPUs, but
// never more than this many whatever comes in.
constexpr std::size_t kWorkersPerCPU = 4;
constexpr std::size_t kMinWorkers = 8;
constexpr std::size_t kMaxWorkers = 64;

// ---- Threads ----------------------------------------------------------------

// How often the monitor looks at the loops, and how many looks in a row one
// handler may keep its loop before the loop goes to another thread. After a
// while with no handler run anywhere it looks less often, so that an idle
// server sleeps: the first handler after the quiet is seen a little later.
constexpr auto kMonitorTick = 1ms;
constexpr int kStuckLooks = 2;
constexpr auto kQuietTick = 20ms;
constexpr int kQuietLooks = 200;
// After a further while that quiet it sleeps until a connection awaits a
// header (Deadline rings it) or a parked request is woken (http_connection.cpp),
// or for this long at most.
constexpr int kSleepLooks = kQuietLooks + 50;
constexpr auto kAsleepTick = 1s;

// A loop whose work has lately come soon after it ran out keeps looking for
// more, this long at most, before its thread sleeps. A sleeping thread is
// woken by whoever brings its work: on loopback that is the client's CPU, and
// in a virtual machine each wake-up is an exit to the host. Under a steady
// stream of requests those wake-ups cost more than the looking does here
// (bench/static_vs_nginx.sh: a twentieth as many sleeps, and the 50 KB file
// went from about 0.95x to 1.03-1.06x of nginx). A loop with longer gaps, an
// idle server among them, sleeps at once.
constexpr auto kLookBeforeSleep = 200us;
// Where a recent wait starts: long, so that only a loop that has become busy
// looks.
constexpr auto kFirstWait = 4 * kLookBeforeSleep;

// The looking is only for a CPU nobody else wants. A looking thread is not
// idle to the scheduler, so another process's thread that wakes finds no idle
// core and queues behind it: with as many loops as cores, a client or a front
// proxy on the same machine waited for a CPU an eighth of its time, and the
// 99th percentile rose fourfold. So a looking thread stops and sleeps as soon
// as another thread wants its CPU, or any thread on the machine waits for
// one, and starts over as a new loop: it looks again only once its waits have
// been short for a while.
//
// Its own CPU: it yields between its looks, and a yield that took longer than
// this means some other thread (another process's, a handler's, the host's in
// a virtual machine) ran meanwhile; on a core of its own a yield takes a
// microsecond or two.
constexpr auto kYieldGaveWay = 10us;
// The machine: more threads runnable than CPUs online means one waits, and a
// CPU this thread gave up could take it. The count costs a read of
// /proc/loadavg, so it is taken this often during a look.
constexpr auto kCountRunnableEvery = 25us;

// Whether more threads on the machine are runnable than there are CPUs
// online (this one counts among them); never, where /proc cannot tell.
bool aThreadWaitsForACPU() {
    struct LoadAvg {
        int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
        ~LoadAvg() {
            if (fd >= 0) ::close(fd);
        }
    };
    thread_local LoadAvg file;
    static const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (file.fd < 0 || online <= 0) return false;
    // "0.42 0.30 0.21 9/412 12345": the runnable threads stand between the
    // last space before the slash and the slash.
    char text[128];
    ssize_t n = ::pread(file.fd, text, sizeof text, 0);
    if (n <= 0) return false;
    std::string_view fields(text, static_cast<std::size_t>(n));
    auto slash = fields.find('/');
    auto space = fields.rfind(' ', slash);
    if (slash == std::string_view::npos || space == std::string_view::npos) return false;
    auto runnable = parseInt64(fields.substr(space + 1, slash - space - 1));
    return runnable && *runnable > online;
}

enum class Look { found, none, gaveWay };

// Runs a handler of `ioc` that is ready or becomes ready within `limit` of
// `start`, unless another thread wants a CPU first.
Look lookForWork(asio::io_context& ioc, std::chrono::steady_clock::time_point start,
                 std::chrono::steady_clock::duration limit, const std::function<bool()>& giveWay) {
    while (std::chrono::steady_clock::now() - start < limit && !ioc.stopped()) {
        if (ioc.poll_one() != 0) return Look::found;
        if (giveWay ? giveWay() : giveWayToOthers()) return Look::gaveWay;
    }
    return Look::none;
}

// Runs `loop` for as long as `generation` is its generation: a replacement
// counts the generation on, and this thread leaves after the handler it is in.
// No exception ends it: a completion that throws is logged and the loop goes on.
void runLoop(Server::State& st, Loop& loop, std::uint64_t generation) {
    using Clock = std::chrono::steady_clock;
    RunnerMark* self = &thisRunner();
    RunnerMark* none = nullptr;
    loop.runner.compare_exchange_strong(none, self);
    // How long this thread's recent waits for work were, a running average.
    Clock::duration recentWait = kFirstWait;
    while (loop.generation.load(std::memory_order_acquire) == generation) {
        try {
            if (loop.ioc.poll_one() != 0) continue;
            if (loop.ioc.stopped()) break;
            auto start = Clock::now();
            Look look = recentWait < kLookBeforeSleep ? lookForWork(loop.ioc, start, kLookBeforeSleep, st.opts.giveWay)
                                                      : Look::none;
            if (look != Look::found && loop.ioc.run_one() == 0) break;  // stopped
            recentWait = look == Look::gaveWay ? kFirstWait : (7 * recentWait + (Clock::now() - start)) / 8;
        } catch (const std::exception& e) {
            log::error("http: event loop caught a failure", {{"error", e.what()}});
        } catch (...) {
            log::error("http: event loop caught a failure", {{"error", "unknown exception"}});
        }
    }
    loop.runner.compare_exchange_strong(self, nullptr);
    std::unique_lock lock(st.mu);
    --st.running;
    st.cv.notify_all();
    st.teardownIfIdle(lock);
}

// Gives `loop` to a worker as its runner from the next generation on, unless
// the server has stopped.
void handLoop(const StatePtr& st, Loop& loop, std::uint64_t generation) {
    {
        std::lock_guard lock(st->mu);
        if (st->done) return;
        ++st->running;
    }
    // Posted outside the lock: a stopped pool runs the job at once, here.
    st->workers.post([st, &loop, generation] { runLoop(*st, loop, generation); });
}

// The monitor: hands on every loop whose runner stays inside one handler.
void monitorLoops(const StatePtr& st) {
    struct Look {
        RunnerMark* runner = nullptr;
        std::uint64_t count = 0;
        int looks = 0;
    };
    std::vector<Look> looks(st->loops.size());
    int quiet = 0;  // looks in a row at which no loop had run a handler since the last
    while (!st->monitorDone.load()) {
        if (quiet >= kSleepLooks) {
            st->monitorAsleep.store(true);
            std::unique_lock lock(st->bellMu);
            bool rung = st->bell.wait_for(lock, kAsleepTick, [&] { return st->rung || st->monitorDone.load(); });
            st->rung = false;
            st->monitorAsleep.store(false);
            if (rung) quiet = 0;
        } else {
            std::this_thread::sleep_for(quiet >= kQuietLooks ? kQuietTick : kMonitorTick);
        }
        bool busy = false;
        for (std::size_t i = 0; i < st->loops.size(); ++i) {
            Loop& loop = *st->loops[i];
            Look& look = looks[i];
            RunnerMark* runner = loop.runner.load(std::memory_order_acquire);
            std::uint64_t count = runner ? runner->count.load(std::memory_order_acquire) : 0;
            bool inHandler = (count & 1) != 0;
            bool moved = runner != look.runner || count != look.count;
            busy = busy || inHandler || moved;
            if (!runner || !inHandler || moved) {
                look = {runner, count, inHandler ? 1 : 0};
                continue;
            }
            if (++look.looks < kStuckLooks) continue;
            look = {};
            std::uint64_t next = loop.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
            RunnerMark* expected = runner;
            loop.runner.compare_exchange_strong(expected, nullptr);
            handLoop(st, loop, next);
        }
        quiet = busy ? 0 : quiet + 1;
    }
}

// Once stopping: ends the accept (on the first loop) and the waits of the
// loop's idle connections. Caller holds `mu`, under which a connection cannot
// leave, and so not close its socket.
void cancelIdle(Server::State& st, Loop& loop) {
    error_code ignored;
    if (&loop == st.loops.front().get() && st.acceptor) st.acceptor->cancel(ignored);
    for (Conn* c : loop.conns)
        if (c->idle.load()) c->socket.cancel(ignored);
}

bool anyDeadline(const Loop& loop) {
    return std::ranges::any_of(loop.conns, [](const Conn* c) { return c->deadline.load() != 0; });
}

// Cancels the header reads and lingering closes of this loop that overran
// their time; once stopping, also what a first cancel may have missed: a wait
// begun on another runner just as the stop looked. It runs while one of the
// loop's connections has a deadline (or, once stopping, while it has any) and
// then ends, so that a loop without such waits never wakes.
asio::awaitable<void> sweepDeadlines(Server::State& st, Loop& loop) {
    asio::steady_timer timer(loop.ioc);
    while (true) {
        timer.expires_after(kDeadlineSweep);
        auto [ec] = co_await timer.async_wait(kTuple);
        if (ec) break;
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::lock_guard lock(st.mu);
        bool stopping = st.stopping.load();
        if (stopping) cancelIdle(st, loop);
        for (Conn* c : loop.conns) {
            auto deadline = c->deadline.load();
            if (deadline == 0 || deadline > now) continue;
            error_code ignored;
            c->socket.cancel(ignored);
        }
        if (stopping && !loop.conns.empty()) continue;
        if (anyDeadline(loop)) continue;
        // A deadline set from now on starts a sweep of its own, and one set
        // since the look above is seen by the look below: either way none
        // goes unswept.
        loop.sweeping.store(false);
        if (!anyDeadline(loop) || loop.sweeping.exchange(true)) co_return;
    }
    loop.sweeping.store(false);
}

// Starts the loop's sweep unless it runs.
void startSweep(Loop& loop) {
    if (loop.sweeping.load() || loop.sweeping.exchange(true)) return;
    asio::co_spawn(loop.ioc, sweepDeadlines(loop.owner, loop), asio::detached);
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
        if (st->stopping.load()) {
            // Closed here, where it is used, but under the lock that the stop
            // holds while it cancels the accept from another runner.
            std::lock_guard lock(st->mu);
            error_code ignored;
            st->acceptor->close(ignored);
            co_return;
        }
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
    std::string shown;  // in errors: ":port" for any host, else the endpoint as formatEndpoint writes it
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
    if (!num || *num < 0 || *num > 65535 || port.starts_with('+') || port.starts_with('-')) return bad("invalid port");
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
    auto la = TRY(resolveListen(st.opts.addr));
    raiseDescriptorLimit();
    std::size_t n = st.opts.ioThreads > 0 ? static_cast<std::size_t>(st.opts.ioThreads)
                                          : std::clamp<std::size_t>(usableCPUs(), 1, kMaxLoops);
    for (std::size_t i = 0; i < n; ++i) st.loops.push_back(std::make_unique<Loop>(st));
    st.acceptor.emplace(st.loops.front()->ioc);
    if (auto r = bindAcceptor(*st.acceptor, la); !r) {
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

bool giveWayToOthers() {
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point counted;
    auto before = Clock::now();
    if (before - counted >= kCountRunnableEvery) {
        counted = before;
        if (aThreadWaitsForACPU()) return true;
    }
    ::sched_yield();
    return Clock::now() - before > kYieldGaveWay;
}

Deadline& Deadline::operator=(std::int64_t at) {
    at_.store(at);
    if (at == 0) return *this;
    if (loop_.owner.monitorAsleep.load()) loop_.owner.ringMonitor();
    startSweep(loop_);
    return *this;
}

void Server::State::ringMonitor() {
    {
        std::lock_guard lock(bellMu);
        rung = true;
    }
    bell.notify_one();
}

RunnerMark& detail::thisRunner() {
    thread_local RunnerMark mark;
    return mark;
}

void Server::State::teardownIfIdle(std::unique_lock<std::mutex>& lock) {
    if (!loopsJoined || running > 0 || loops.empty()) return;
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
    std::size_t loops = st->loops.size();
    std::size_t started = st->workers.start(loops + workerCount(st->opts));
    if (started < loops) {
        // Not even one thread per loop: stop what started and report it.
        st->workers.stop();
        std::unique_lock lock(st->mu);
        st->serving = false;
        return fail("http: start event loops: " + std::to_string(started) + " of " + std::to_string(loops) +
                    " threads started");
    }
    asio::co_spawn(st->loops.front()->ioc, acceptLoop(st), asio::detached);
    {
        std::lock_guard lock(st->mu);
        for (auto& loop : st->loops) st->guards.push_back(asio::make_work_guard(loop->ioc));
    }
    for (auto& loop : st->loops) handLoop(st, *loop, 0);
    std::thread monitor;
    try {
        monitor = std::thread([st] { monitorLoops(st); });
    } catch (const std::system_error& e) {
        // Without it every loop still runs; a blocked handler holds up its
        // loop's other connections until it is done.
        log::error("http: loop monitor not started", {{"error", e.what()}});
    }
    {
        std::unique_lock lock(st->mu);
        st->cv.wait(lock, [&] { return st->done; });
    }
    st->monitorDone = true;
    st->ringMonitor();
    if (monitor.joinable()) monitor.join();
    std::unique_lock lock(st->mu);
    bool forced = st->forced;
    // After a forced stop, handlers still running finish on their own, and
    // the last of them frees the loops.
    if (!forced) st->cv.wait(lock, [&] { return st->running == 0; });
    st->loopsJoined = true;
    st->teardownIfIdle(lock);
    lock.unlock();
    st->workers.stop();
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
            asio::post(l->ioc, [st, l] {
                std::lock_guard lock(st->mu);
                cancelIdle(*st, *l);
            });
            startSweep(*l);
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
