#pragma once
// What the two halves of the server share: the loops and the registry of
// connections (http_server.cpp) and the connection coroutine
// (http_connection.cpp). Only those two translation units include this, as it
// brings in Asio.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/http_server.hpp"
#include "platform/worker_pool.hpp"

namespace tamsel::platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Conn;
struct Loop;

// When a connection's wait must be over (steady clock, nanoseconds); 0 while
// it has none. Setting one starts its loop's sweep, which runs only while some
// connection of the loop has a deadline: an idle loop sets no timer.
class Deadline {
public:
    explicit Deadline(Loop& loop) : loop_(loop) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    Deadline& operator=(std::int64_t at);  // in http_server.cpp
    [[nodiscard]] std::int64_t load() const { return at_.load(); }

private:
    Loop& loop_;
    std::atomic<std::int64_t> at_{0};
};

// What a thread that runs loops tells the monitor: an odd count while it is
// inside a handler, bumped on the way in and on the way out. One count that
// stays odd across the monitor's looks is one handler that keeps its loop.
struct RunnerMark {
    std::atomic<std::uint64_t> count{0};
};
// The calling thread's mark.
RunnerMark& thisRunner();

// One event loop. Handlers run on it, inline; exactly one thread at a time is
// its runner, and a runner kept by a handler for too long is replaced (see
// http_server.cpp), so for a while the replaced one may still finish that
// handler beside the new one. So what a loop shares between its connections
// is guarded: `conns` by the server's mutex, the rest atomic.
struct Loop {
    explicit Loop(Server::State& s) : owner(s) {}
    Server::State& owner;
    // Before the context, so that it outlives the frames the context destroys.
    std::unordered_set<Conn*> conns;  // for the header deadline sweep and the stop
    asio::io_context ioc;
    // Which runner may run the loop: each replacement counts one up, and the
    // runner of an older count leaves once its handler is done.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<RunnerMark*> runner{nullptr};  // the current runner, for the monitor
    // Whether the deadline sweep runs (or is about to), see Deadline.
    std::atomic<bool> sweeping{false};
};

struct Conn {
    Conn(Loop& loop, tcp::socket s) : socket(std::move(s)), deadline(loop) {}
    tcp::socket socket;
    boost::beast::flat_buffer buf;
    // While a header is awaited, or a closing connection lingers: when the
    // wait must be over; 0 otherwise. The loop's sweep cancels what overruns it.
    Deadline deadline;
    // Safe to close at shutdown: waiting for a request, no byte of it read,
    // or lingering after its last answer.
    std::atomic<bool> idle{false};
};

}  // namespace tamsel::platform::http::detail

namespace tamsel::platform::http {

struct Server::State {
    explicit State(ServerOptions o) : opts(std::move(o)) {}
    ServerOptions opts;

    std::mutex mu;
    std::condition_variable cv;
    std::size_t connCount = 0;
    std::size_t running = 0;  // loop runs handed to the workers and not yet over
    bool serving = false;
    bool done = false;  // shutdown finished (gracefully or not)
    bool acceptDone = false;
    bool forced = false;  // ... with requests still running
    bool loopsJoined = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> monitorDone{false};
    // The monitor of an idle server sleeps until a connection awaits a header
    // (Deadline rings it) or a long while is over.
    std::atomic<bool> monitorAsleep{false};
    std::mutex bellMu;
    std::condition_variable bell;
    bool rung = false;
    void ringMonitor();

    std::vector<std::unique_ptr<detail::Loop>> loops;
    std::vector<detail::asio::executor_work_guard<detail::asio::io_context::executor_type>> guards;
    std::optional<detail::tcp::acceptor> acceptor;  // on the first loop
    std::size_t nextLoop = 0;                       // accept coroutine only
    std::uint16_t port = 0;
    WorkerPool workers;  // the threads that run the loops, and their handlers

    // Frees the loops, and with them what a forced stop left suspended, once
    // no thread runs them any more (nor a handler of theirs). Caller holds
    // `mu` through `lock`; it is released for the teardown.
    void teardownIfIdle(std::unique_lock<std::mutex>& lock);
};

using StatePtr = std::shared_ptr<Server::State>;

namespace detail {
// Serves one accepted connection until it closes.
asio::awaitable<void> session(StatePtr st, Loop& loop, tcp::socket sock);
// Marks the connection closable by a stop; answers false once stopping.
bool admit(Server::State& st, Loop& loop, Conn& c);
std::string formatEndpoint(const tcp::endpoint& ep);
void leave(Server::State& st, Loop& loop, Conn& c);
}  // namespace detail

}  // namespace tamsel::platform::http
