// Requests parked while their work runs elsewhere, and the lanes that run it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.hpp"
#include "platform/lane.hpp"
#include "support/raw_client.hpp"
#include "support/running_server.hpp"

namespace tamsel::platform::http {
namespace {

using namespace std::chrono_literals;
using Client = testing::RawClient;

std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n"; }

// Wakeups that the test holds, as work elsewhere would.
class Held {
public:
    void add(std::shared_ptr<Wakeup> w) {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(w));
        cv_.notify_all();
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return held_.size() >= n; });
    }
    std::vector<std::shared_ptr<Wakeup>> take() {
        std::lock_guard lock(mu_);
        return std::exchange(held_, {});
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Wakeup>> held_;
};

// One loop and `workers` spare threads.
auto small(int workers) {
    return [workers](ServerOptions& o) {
        o.ioThreads = 1;
        o.workers = workers;
    };
}

// "/wait" parks until the test wakes it and then answers what the work left;
// "/now" answers at once.
struct WaitingRoutes {
    Held held;
    std::atomic<int> answered{0};
    Handler handler() {
        return [this](Request& req, Response& res) {
            if (req.path != "/wait") return res.setBody("now");
            auto result = std::make_shared<std::string>("no work");
            req.park(
                res,
                [this, result](std::shared_ptr<Wakeup> w) {
                    *result = "worked";
                    held.add(std::move(w));
                },
                [this, result](Request&, Response& s) {
                    ++answered;
                    s.setBody(*result);
                });
        };
    }
};

TEST(ParkedRequests, WaitHoldingNoThreadAndAreAnsweredWhenTheirWorkWakesThem) {
    WaitingRoutes routes;
    Running srv(routes.handler(), small(2));
    Client warm(srv.port());
    warm.send(get("/now"));
    ASSERT_TRUE(warm.read());
    int before = threadCount();
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 100; ++i) waiting.emplace_back(std::make_unique<Client>(srv.port()))->send(get("/wait"));
    ASSERT_TRUE(routes.held.waitFor(100)) << "every parked request starts its work";
    // A hundred waits, one loop and two spare threads: the loop still answers
    // at once, and no thread was started for the waits (a sanitizer's runtime
    // may start one of its own).
    auto start = std::chrono::steady_clock::now();
    warm.send(get("/now"));
    auto now = warm.read(2s);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->body, "now");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_LE(threadCount(), before + 1);
    EXPECT_EQ(routes.answered, 0);
    // Woken from other threads at once, as lanes would.
    auto held = routes.held.take();
    std::vector<std::thread> wakers;
    for (int t = 0; t < 4; ++t)
        wakers.emplace_back([&, t] {
            for (std::size_t i = t; i < held.size(); i += 4) held[i]->resume();
        });
    for (auto& t : wakers) t.join();
    for (auto& c : waiting) {
        auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "worked");
    }
    EXPECT_EQ(routes.answered, 100);
}

TEST(ParkedRequests, AClientThatLeavesIsDroppedAndItsWorkIsToldSo) {
    WaitingRoutes routes;
    Running srv(routes.handler(), small(2));
    {
        Client leaving(srv.port());
        leaving.send(get("/wait"));
        ASSERT_TRUE(routes.held.waitFor(1));
    }
    auto held = routes.held.take();
    ASSERT_EQ(held.size(), 1u);
    for (int i = 0; i < 200 && !held[0]->abandoned(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(held[0]->abandoned());
    held[0]->resume();
    held.clear();
    // A client still there is not taken for gone, and the server goes on.
    Client staying(srv.port());
    staying.send(get("/wait"));
    ASSERT_TRUE(routes.held.waitFor(1));
    std::this_thread::sleep_for(100ms);
    held = routes.held.take();
    EXPECT_FALSE(held[0]->abandoned());
    held[0]->resume();
    auto r = staying.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "worked");
    EXPECT_EQ(routes.answered, 1) << "the answer of the client that left was never made";
}

// Parked work that drops its wakeup, fails to start, or parks once more, and
// parking behind a request body: each ends in an answer.
TEST(ParkedRequests, EveryWayOfEndingTheWaitEndsInAnAnswer) {
    Running srv(withBody(1 << 10,
                         [](Request& req, Response& res) {
                             auto body = readAll(*req.body, 1 << 10);
                             std::string got = body ? *body : "?";
                             if (req.path == "/dropped")
                                 return req.park(
                                     res, [](std::shared_ptr<Wakeup>) {},
                                     [](Request&, Response& s) { s.setBody("resumed"); });
                             if (req.path == "/throws")
                                 return req.park(
                                     res, [](std::shared_ptr<Wakeup>) { throw std::runtime_error("no lane"); },
                                     [](Request&, Response& s) { s.setBody("resumed after a failed start"); });
                             // Twice in turn, each woken from a thread of its own.
                             auto wake = [](std::shared_ptr<Wakeup> w) { std::thread([w] { w->resume(); }).detach(); };
                             req.park(res, wake, [wake, got](Request& q, Response& s) {
                                 q.park(s, wake, [got](Request&, Response& s2) { s2.setBody("twice " + got); });
                             });
                         }),
                small(2));
    struct Case {
        std::string request, body;
    } cases[] = {
        {"POST /dropped HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "resumed"},
        {"POST /throws HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "resumed after a failed start"},
        {"POST /twice HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", "twice abc"},
    };
    Client c(srv.port());
    for (const auto& k : cases) {
        c.send(k.request);
        auto r = c.read();
        ASSERT_TRUE(r) << k.request;
        EXPECT_EQ(r->body, k.body);
    }
}

TEST(ParkedRequests, AStopWaitsForParkedWorkWithinItsLimitAndLateWakeupsTouchNothing) {
    WaitingRoutes routes;
    auto srv = std::make_unique<Running>(routes.handler(), small(2));
    Client answered(srv->port()), late(srv->port());
    answered.send(get("/wait"));
    ASSERT_TRUE(routes.held.waitFor(1));
    auto first = routes.held.take();
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        first[0]->resume();
    });
    late.send(get("/wait"));
    ASSERT_TRUE(routes.held.waitFor(1));
    auto second = routes.held.take();
    // The first wait ends within the limit and is answered; the second does
    // not, so the stop gives up on it.
    EXPECT_FALSE(srv->stop(500ms));
    waker.join();
    auto r = answered.read(1s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "worked");
    srv.reset();
    second[0]->resume();  // after the stop: nothing left to wake
    second.clear();
}

TEST(ParkedRequests, InsideTheProcessParkWaitsOnTheCallingThread) {
    WaitingRoutes routes;
    Handler h = [](Request& req, Response& res) {
        req.park(
            res,
            [](std::shared_ptr<Wakeup> w) {
                std::thread([w] {
                    std::this_thread::sleep_for(20ms);
                    w->resume();
                }).detach();
            },
            [](Request&, Response& s) { s.setBody("after the wait"); });
    };
    Request req;
    StringBody empty("");
    req.body = &empty;
    Response res;
    h(req, res);
    EXPECT_EQ(res.bodySize(), 14);
}

TEST(Lane, RunsJobsOnItsOwnThreadsAndRefusesBeyondItsQueue) {
    Lane lane("test", 2, 1);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> ran{0};
    auto gated = [&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
        ++ran;
    };
    ASSERT_TRUE(lane.submit(gated));
    ASSERT_TRUE(lane.submit(gated));
    for (int i = 0; i < 200 && lane.running() < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(lane.running(), 2u);
    EXPECT_TRUE(lane.submit(gated)) << "one job may wait";
    // A refused job is destroyed unrun, and with it what it holds.
    auto token = std::make_shared<int>(0);
    EXPECT_FALSE(lane.submit([token] {}));
    EXPECT_EQ(token.use_count(), 1);
    {
        std::lock_guard lock(mu);
        open = true;
    }
    cv.notify_all();
    for (int i = 0; i < 200 && ran < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran, 3);
}

TEST(Lane, AStopDropsWhatWaitsAndLetsWhatRunsFinish) {
    std::atomic<int> ran{0};
    auto queuedToken = std::make_shared<int>(0);
    {
        Lane lane("test", 1, 4);
        std::atomic<bool> go{false};
        ASSERT_TRUE(lane.submit([&] {
            while (!go) std::this_thread::sleep_for(1ms);
            ++ran;
        }));
        for (int i = 0; i < 200 && lane.running() < 1; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(lane.submit([&ran, queuedToken] { ++ran; }));
        lane.stop();
        EXPECT_EQ(queuedToken.use_count(), 1) << "the queued job is destroyed at the stop";
        EXPECT_FALSE(lane.submit([] {}));
        go = true;
    }  // the destructor waits for the running job
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tamsel::platform::http
