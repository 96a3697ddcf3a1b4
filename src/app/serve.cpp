// The `serve` sub-command: signals, assembly, serving, graceful stop.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/answer_headers.hpp"
#include "app/app.hpp"
#include "app/refusals.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"

namespace tamsel::app {

using platform::Result;

namespace {

// Turns the first SIGINT or SIGTERM into a stop request and absorbs every later
// one until it is destroyed, so a second signal cannot cut a graceful stop short.
class SignalStop {
public:
    SignalStop() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        // It sleeps until a signal comes: the destructor sends it one of its
        // own to end it, so that an idle process never wakes for it.
        thread_ = std::thread([this] {
            while (!done_.load()) {
                if (sigwaitinfo(&set_, nullptr) > 0 && !done_.load()) source_.request_stop();
            }
        });
    }
    ~SignalStop() {
        done_.store(true);
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SignalStop(const SignalStop&) = delete;
    SignalStop& operator=(const SignalStop&) = delete;

    [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

private:
    sigset_t set_{};
    sigset_t previous_{};
    std::stop_source source_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

Result<void> App::Serve(std::stop_token stop) {
    platform::http::ServerOptions opts;
    opts.addr = cfg_.ListenAddr;
    opts.handler = [this](platform::http::Request& q, platform::http::Response& s) { mux_.serve(q, s); };
    opts.finish = secureAnswer;
    opts.refusalForm = refusalForm;
    platform::http::Server server(std::move(opts));

    std::mutex mu;
    std::condition_variable cv;
    std::optional<platform::Error> failure;  // room for exactly one error
    bool ended = false;

    std::thread background([&] {
        platform::log::info("starting server", {{"addr", cfg_.ListenAddr}});
        Result<void> r = server.listen();
        if (r) r = server.serve();
        std::lock_guard lock(mu);
        if (!r) failure = r.error();
        ended = true;
        cv.notify_all();
    });

    std::stop_callback wake(stop, [&] {
        std::lock_guard lock(mu);
        cv.notify_all();
    });

    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return failure.has_value() || ended || stop.stop_requested(); });
    if (failure || (ended && !stop.stop_requested())) {
        lock.unlock();
        background.join();
        if (failure) return platform::fail(*failure);
        return platform::ok();
    }
    lock.unlock();
    Result<void> stopped = server.shutdown(std::chrono::seconds(5));
    // serve() returns once shutdown() has, finished or not; requests still
    // running keep the server's own state alive until they end.
    background.join();
    return stopped;
}

Result<void> runServe() {
    auto cfg = TRY(LoadConfig(environmentLookup));

    SignalStop signals;
    auto app = TRY(App::New(signals.token(), std::move(cfg)));

    Result<void> result = app->Serve(signals.token());
    // The pool closes connections still in use only when they are given back,
    // so closing is safe even while overrun requests run.
    if (auto c = app->Close(); !c) platform::log::error("closing database", {{"error", c.error()}});
    // Requests that overran the stop still use the services: the App outlives them.
    if (!result && platform::is(result.error(), platform::ErrDeadlineExceeded)) (void)app.release();
    return result;
}

}  // namespace tamsel::app
