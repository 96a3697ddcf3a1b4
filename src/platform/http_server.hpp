#pragma once
// The HTTP/1.1 server. Handlers see only the types of platform/http.hpp; the
// transport library stays inside http_server.cpp.
//
// Connections are spread over a few event loops, one thread each; an idle
// keep-alive connection costs no thread. A handler runs on its loop's thread
// and may block (database, uploads, outbound calls): a loop whose threads are
// all inside handlers for more than a millisecond or two is handed a fresh
// thread, so a slow handler never holds up other connections. The body streams
// to the handler through Request::body; the answer is written once the handler
// returns.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tamsel::platform::http {

struct ServerOptions {
    // ":8080" (every address, IPv4 and IPv6), "127.0.0.1:8080", "[::1]:8080",
    // "localhost:8080"; port 0 picks a free port (see Server::port).
    std::string addr;
    Handler handler;
    // From the first byte of a request (or from the connection's start for its
    // first request) to the end of its header. Nothing else is timed.
    std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(5)};
    std::size_t maxHeaderBytes = 1u << 20;
    int ioThreads = 0;  // event loops; 0: one per hardware thread, at most 8
};

class Server {
public:
    explicit Server(ServerOptions opts);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the address. Errors read like Go's: "listen tcp :8080: bind: address already in use".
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
