// A bare server for bench/static_vs_nginx.sh: the embedded static tree under
// /static/ and an empty 200 at /healthz, nothing else.
//
//   bench_static_server ADDR THREADS   serve until SIGINT or SIGTERM
//   bench_static_server --export DIR   write the embedded tree to DIR (for nginx)

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/embedded.hpp"
#include "platform/http.hpp"
#include "platform/http_server.hpp"

using namespace tamsel::platform;

namespace {

int exportTree(const std::filesystem::path& dir) {
    for (const EmbeddedFile& f : embedded::staticTree()) {
        auto path = dir / std::string(f.path);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--export") return exportTree(argv[2]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ADDR THREADS | --export DIR\n", argv[0]);
        return 2;
    }
    http::Router router;
    (void)router.handle("GET /healthz", [](http::Request&, http::Response&) {});
    (void)router.handle("GET /static/", http::fileServerEmbedded(embedded::staticTree()));

    // Signals go to one waiting thread, which stops the server.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    http::ServerOptions opts;
    opts.addr = argv[1];
    opts.ioThreads = std::stoi(argv[2]);
    opts.handler = [&router](http::Request& req, http::Response& res) { router.serve(req, res); };
    http::Server server(std::move(opts));
    if (auto r = server.listen(); !r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
    }
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop, &sig);
        (void)server.shutdown(std::chrono::seconds(5));
    });
    auto r = server.serve();
    waiter.join();
    return r ? 0 : 1;
}
