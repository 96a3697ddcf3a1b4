/*
 * Gives a test its own directory, database and services, and lets it call handlers as plain
 * functions. SetUp builds from the bottom up: directory and users file, pool, services, mock
 * provider, then the handler set over them. A test can store a user and session with signIn, fill
 * a Call with headers and cookies, pass it to serve, and read the answer from the same Call. The
 * database and the time in now_ are shared by what runs within one test; TearDown deletes the
 * directory.
 */
#pragma once
// A handler set over a fresh database in a temporary data directory, with the
// development users file below, and helpers to drive handlers directly with
// platform::http requests (no sockets).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/mock_provider.hpp"
#include "auth/user.hpp"
#include "platform/http.hpp"
#include "platform/time.hpp"
#include "services/attachment.hpp"
#include "services/chapter.hpp"
#include "services/db.hpp"
#include "services/duplicate.hpp"
#include "services/image.hpp"
#include "services/lesson.hpp"
#include "services/session.hpp"
#include "services/subscription.hpp"
#include "services/token.hpp"
#include "services/user.hpp"
#include "services/voucher.hpp"
#include "support.hpp"
#include "web/handlers.hpp"

namespace tamsel::web::test {

namespace http = platform::http;

inline constexpr std::string_view kHost = "tamsel.test";
// The last user's group differs from the administrators' group only in case, so a test can tell an
// exact comparison of group names from one that ignores case.
inline constexpr std::string_view kUsersFile = R"([
  {"sub": "admin-1", "email": "ada@example.org", "displayName": "Ada Admin", "groups": ["tamsel_admin"]},
  {"sub": "member-1", "email": "mo@example.org", "displayName": "Mo Member", "groups": ["tamsel_member"]},
  {"sub": "outsider-1", "email": "oz@example.org", "displayName": "Oz Outsider", "groups": ["Tamsel_Admin"]}
])";

// Everything a request needs to reach a handler: the request, its body and
// the answer.
struct Call {
    http::Request req;
    http::Response res;
    // Owns what req.body points to. The body sits on the heap, so that raw pointer stays valid
    // when a Call is moved, but replacing this body means setting req.body and req.contentLength
    // again.
    std::unique_ptr<http::StringBody> body;

    Call(std::string_view method, std::string_view target, std::string formBody = {}) {
        req.method = std::string(method);
        EXPECT_TRUE(req.setTarget(target)) << target;
        req.host = std::string(kHost);
        req.headers.set("Host", kHost);
        req.remoteAddr = "192.0.2.7:4711";
        if (!formBody.empty()) req.headers.set("Content-Type", "application/x-www-form-urlencoded");
        // The size has to be read before the next line moves formBody away.
        req.contentLength = static_cast<std::int64_t>(formBody.size());
        body = std::make_unique<http::StringBody>(std::move(formBody));
        req.body = body.get();
    }
    Call& header(std::string_view name, std::string_view value) {
        req.headers.set(name, value);
        return *this;
    }
    // Appends to the one Cookie header instead of replacing it: cookie("a", "1").cookie("b", "2")
    // sends "a=1; b=2". A name given twice is sent twice.
    Call& cookie(std::string_view name, std::string_view value) {
        auto all = req.headers.value("Cookie");
        req.headers.set("Cookie", (all.empty() ? "" : all + "; ") + std::string(name) + "=" + std::string(value));
        return *this;
    }
    // Uses the same kHost as the Host header set in the constructor, so the two agree; a test of a
    // foreign origin sets Origin through header() instead.
    Call& sameOrigin() { return header("Origin", "https://" + std::string(kHost)); }

    [[nodiscard]] std::string text() const { return bodyText(res); }
    [[nodiscard]] std::string location() const { return res.headers.value("Location"); }
    [[nodiscard]] std::vector<std::string> setCookies() const {
        std::vector<std::string> out;
        for (auto v : res.headers.values("Set-Cookie")) out.emplace_back(v);
        return out;
    }
};

class WebTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves this method early with the later members still null. GoogleTest then
    // skips the test body but still runs TearDown, which therefore has to cope with null members.
    void SetUp() override {
        // The counter keeps tests of one process apart and the process id keeps test processes
        // running side by side apart, so two fixtures do not share a directory.
        static std::atomic<int> seq{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("tamsel-web-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
        std::filesystem::create_directories(dir_);
        {
            // The inner block closes the stream, and so flushes the file, before NewMockProvider
            // reads it below.
            std::ofstream f(dir_ / "users.json");
            f << kUsersFile;
        }
        auto pool = services::Open(dir_.string());
        ASSERT_TRUE(pool) << pool.error().message();
        pool_ = std::make_unique<services::dbgen::Pool>(std::move(*pool));
        auto q = [&] { return services::dbgen::New(*pool_); };
        images_ = std::make_unique<services::ImageService>(q(), (dir_ / "img").string(), clock_);
        attachments_ =
            std::make_unique<services::AttachmentService>(q(), (dir_ / "attachments").string(), 1 << 20, clock_);
        // Takes references to the image and attachment services, so those must exist by now;
        // likewise duplicates_ comes after the lessons, chapters and images it is given.
        lessons_ = std::make_unique<services::LessonService>(*pool_, q(), *images_, *attachments_, clock_);
        chapters_ = std::make_unique<services::ChapterService>(*pool_, q(), *images_, clock_);
        subscriptions_ = std::make_unique<services::SubscriptionService>(*pool_, q(), clock_);
        users_ = std::make_unique<services::UserService>(q(), clock_);
        sessions_ = std::make_unique<services::SessionService>(q(), clock_);
        tokens_ = std::make_unique<services::TokenService>(q(), clock_);
        vouchers_ = std::make_unique<services::VoucherService>(q(), clock_);
        duplicates_ = std::make_unique<services::DuplicateService>(*lessons_, *chapters_, *images_);
        auto mock = auth::NewMockProvider((dir_ / "users.json").string());
        ASSERT_TRUE(mock) << mock.error().message();
        mock_ = std::make_unique<auth::MockProvider>(std::move(*mock));
        h_ = makeHandlers(mock_.get(), nullptr);
    }

    // The services outlive pool_ until the fixture itself is destroyed, so a derived class that
    // overrides this must finish its work with them before calling it.
    void TearDown() override {
        h_.reset();
        pool_.reset();
        std::error_code ec;
        // The overload with an error code does not throw on a file system error, so a directory
        // that cannot be deleted does not fail the test.
        std::filesystem::remove_all(dir_, ec);
    }

    // SetUp passes the mock provider and no OIDC provider. A test can call this again for handlers
    // with other providers over the same services and data.
    [[nodiscard]] std::unique_ptr<Handlers> makeHandlers(const auth::MockProvider* mock,
                                                         const auth::OIDCProvider* oidc) const {
        return NewHandlers(*sessions_, *users_, *lessons_, *chapters_, *subscriptions_, *tokens_, *vouchers_, *images_,
                           *attachments_, nullptr, *duplicates_, mock, oidc);
    }

    // A stored user with a session, as a sign-in leaves them; returns the session id.
    std::string signIn(std::string_view sub, std::vector<std::string> groups, std::string_view name = "Someone") {
        auto user = users_->Upsert(sub, std::string(sub) + "@example.org", name);
        EXPECT_TRUE(user);
        auto session = sessions_->Create(sub, groups);
        EXPECT_TRUE(session);
        return session ? session->ID : "";
    }

    // Runs `handler` behind the session middleware, as every browser route does.
    void serve(Call& call, const http::Handler& handler, bool csrf = true) const {
        // The session middleware is outermost and so runs before the CSRF check, which runs before
        // the handler. Passing csrf = false leaves out only the middle step.
        auto chain = csrf ? h_->SessionMiddleware(h_->CSRFMiddleware(handler)) : h_->SessionMiddleware(handler);
        chain(call.req, call.res);
    }

    std::filesystem::path dir_;
    platform::Instant now_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    // The lambda reads now_ on each call, so assigning now_ in a test also moves the time for
    // services that were given the clock in SetUp.
    platform::Clock clock_{[this] { return now_; }};
    std::unique_ptr<services::dbgen::Pool> pool_;
    std::unique_ptr<services::ImageService> images_;
    std::unique_ptr<services::AttachmentService> attachments_;
    std::unique_ptr<services::LessonService> lessons_;
    std::unique_ptr<services::ChapterService> chapters_;
    std::unique_ptr<services::SubscriptionService> subscriptions_;
    std::unique_ptr<services::UserService> users_;
    std::unique_ptr<services::SessionService> sessions_;
    std::unique_ptr<services::TokenService> tokens_;
    std::unique_ptr<services::VoucherService> vouchers_;
    std::unique_ptr<services::DuplicateService> duplicates_;
    std::unique_ptr<auth::MockProvider> mock_;
    std::unique_ptr<Handlers> h_;
};

}  // namespace tamsel::web::test
