#pragma once
// An administrator and a member with sessions, and a way to send a request to
// one handler through the whole browser chain (session, then CSRF) as either
// of them, with the route's path values filled in.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "platform/log.hpp"
#include "services/records.hpp"
#include "support/gathered.hpp"

namespace tamsel::web::test {

using HandlerMethod = void (Handlers::*)(http::Request&, http::Response&) const;

class AdminWebTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        admin_ = signIn("admin-1", {"tamsel_admin"}, "Ada Admin");
        member_ = signIn("member-1", {"tamsel_member"}, "Mo Member");
    }

    // Signs the call in as `session` (none for anonymous) with the page's CSRF
    // header and a same-origin Origin, sets the path values {id} and
    // {chapterId} when given, and serves it. With `bodyCap`, as a route that
    // reads its body up to that cap: the body is gathered as a connection
    // gathers it (the uploads, whose size nothing but the cap checks).
    void send(Call& call, HandlerMethod method, const std::string& session, std::string_view id = {},
              std::string_view chapterID = {}, std::optional<std::int64_t> bodyCap = std::nullopt) const {
        if (!id.empty()) call.req.setPathValue("id", id);
        if (!chapterID.empty()) call.req.setPathValue("chapterId", chapterID);
        if (!session.empty()) {
            call.cookie("tamsel_session", session);
            call.header("X-CSRF-Token", h_->CSRFToken(session));
        }
        call.sameOrigin();
        http::Handler handler = [this, method](http::Request& req, http::Response& res) {
            (h_.get()->*method)(req, res);
        };
        if (!bodyCap) return serve(call, handler);
        testing::serveGathered(h_->SessionMiddleware(h_->CSRFMiddleware(http::withBody(*bodyCap, handler))), call.req,
                               call.res);
    }

    // A lesson titled `title` with chapters "<title> 1".."<title> n" (bodies
    // "body i"); the chapter ids in reading order go to `ids`.
    std::int64_t lessonWith(std::string_view title, int n, std::vector<std::int64_t>* ids = nullptr) {
        now_ += std::chrono::seconds(1);  // newest first needs distinct creation times
        auto lesson = lessons_->Create("admin-1", title, "");
        EXPECT_TRUE(lesson);
        for (int i = 1; i <= n; ++i) {
            auto c = chapters_->Create(lesson->ID, "admin-1", std::string(title) + " " + std::to_string(i),
                                       "body " + std::to_string(i));
            EXPECT_TRUE(c);
            if (ids && c) ids->push_back(c->ID);
        }
        return lesson->ID;
    }

    [[nodiscard]] std::vector<std::int64_t> chapterIDs(std::int64_t lessonID) const {
        std::vector<std::int64_t> out;
        auto chapters = chapters_->ListByLesson(lessonID);
        EXPECT_TRUE(chapters);
        if (chapters)
            for (const auto& c : *chapters) out.push_back(c.ID);
        return out;
    }

    static std::string id(std::int64_t n) { return std::to_string(n); }

    platform::log::Capture log_;  // keeps audit lines out of the output; tests read them
    std::string admin_;
    std::string member_;
};

// How often `needle` occurs in `haystack`.
inline int count(std::string_view haystack, std::string_view needle) {
    int n = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace tamsel::web::test
