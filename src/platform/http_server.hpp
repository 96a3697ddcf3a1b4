#pragma once
// The HTTP/1.1 server. Handlers see only the types of platform/http.hpp; the
// transport library stays inside http_server.cpp and http_connection.cpp.
//
// Connections are spread over a few event loops; a connection waiting for
// bytes (idle keep-alive, a slow header, a slow body) costs no thread. Each
// loop runs its handlers itself, so an answer costs no hand-over between
// threads. Handlers may block (database, outbound calls): a loop whose handler
// keeps it for more than a couple of milliseconds is handed to a spare thread
// of a fixed pool, and the blocked thread joins the pool once it is done;
// while no spare is free, requests wait in turn for a thread of the pool. A
// handler that reads the body parks its request behind Request::awaitBody
// until the loop has gathered the body, so a stalled upload holds no thread
// either; a handler that waits for work done elsewhere (a render, another
// server) parks it behind Request::park, and the work runs on a Lane of its
// own. The answer is written once the handler returns.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tamsel::platform::http {

struct ServerOptions {
    // ":8080" (every address, IPv4 and IPv6), "127.0.0.1:8080", "[::1]:8080",
    // "localhost:8080"; port 0 picks a free port (see Server::port).
    std::string addr;
    Handler handler;
    // From the first byte of a request (or from the connection's start for its
    // first request) to the end of its header; also the longest the answer
    // waits for a small body rest its handler left unread, before it goes out
    // and the connection closes after it. A body a handler reads is not timed.
    std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(5)};
    std::size_t maxHeaderBytes = 1u << 20;
    int ioThreads = 0;  // event loops; 0: one per usable CPU, at most 8
    // Spare threads beyond one per loop, that take over the loops of blocked
    // handlers: how many handlers may block at once without holding up other
    // connections. 0: four per usable CPU, from 8 to 64.
    int workers = 0;
    // Runs on every answer a handler made, after it (and after what it parked
    // behind awaitBody) is done: headers that belong on all answers alike.
    std::function<void(const Request&, Response&)> finish;
    // The answers the server gives itself (a request head it will not serve,
    // a body it could not keep, a handler that failed) come as plain text
    // ("400 Bad Request"); this puts them into the form the request's route
    // speaks instead. `res` holds the plain answer, `detail` its reason (may
    // be empty); `req` holds what was read of the request, at least its path
    // as sent.
    std::function<void(const Request& req, std::string_view detail, Response& res)> refusalForm;
    // After an answer that closes the connection while the client may still
    // be sending, the server reads on and drops what comes, so that a client
    // that reads only once it has sent everything still gets the answer: until
    // the client closes, nothing came for `lingerQuiet`, or `lingerTotal` is over.
    std::chrono::milliseconds lingerQuiet{std::chrono::seconds(5)};
    std::chrono::milliseconds lingerTotal{std::chrono::seconds(30)};
    // How a loop's thread that looks for work between two answers lets others
    // have its CPU: it yields, and answers whether another thread wants this
    // CPU or waits for any, which ends the looking. Empty: giveWayToOthers.
    std::function<bool()> giveWay;
};

// What a loop's thread does between two looks for work unless
// ServerOptions::giveWay says otherwise: yields, and answers whether another
// thread wants this CPU or any thread on the machine waits for one.
bool giveWayToOthers();

class Server {
public:
    explicit Server(ServerOptions opts);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the address. Errors name the operation, the address and the step:
    // "listen tcp :8080: bind: address already in use".
    Result<void> listen();
    // The bound port, after listen().
    [[nodiscard]] std::uint16_t port() const;
    // Serves until shutdown() has finished (listening first if need be); ok after a stop.
    Result<void> serve();
    // Stops accepting, closes idle connections and waits for requests in flight
    // to finish. Past `limit` it returns ErrDeadlineExceeded and leaves the
    // requests still running alone; what they use stays alive until they end.
    Result<void> shutdown(std::chrono::milliseconds limit);

    struct State;  // defined with the transport, in http_server.cpp

private:
    std::shared_ptr<State> state_;
};

}  // namespace tamsel::platform::http
