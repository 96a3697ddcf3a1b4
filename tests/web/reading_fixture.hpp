#pragma once
// The reading routes on a router, behind the session and CSRF middleware as
// the route table places them, over a seeded database: lessons with chapters,
// a member and an administrator with sessions.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "platform/http.hpp"
#include "services/records.hpp"

namespace tamsel::web::test {

inline std::string chapterURL(std::int64_t lessonID, std::int64_t chapterID) {
    return "/lessons/" + std::to_string(lessonID) + "/chapters/" + std::to_string(chapterID);
}

class ReadingTest : public WebTest {
protected:
    using Method = void (Handlers::*)(http::Request&, http::Response&) const;

    void SetUp() override {
        WebTest::SetUp();
        admin_ = signIn("admin-1", {"tamsel_admin"}, "Ada Admin");
        member_ = signIn("member-1", {"tamsel_member"}, "Mo Member");
        route("GET /lessons/{id}", &Handlers::HandleLessonView);
        route("GET /lessons/{id}/chapters/{chapterId}", &Handlers::HandleChapterReading);
        route("GET /lessons/{id}/chapters/{chapterId}/fragment", &Handlers::HandleChapterReadingFragment);
        route("POST /lessons/{id}/chapters/{chapterId}/complete", &Handlers::HandleChapterComplete);
        route("POST /lessons/{id}/subscribe", &Handlers::HandleLessonSubscribe);
        route("POST /lessons/{id}/abandon", &Handlers::HandleLessonAbandon);
    }

    struct Seeded {
        std::int64_t id = 0;
        std::vector<std::int64_t> chapters;  // in creation order, which is the reading order
    };

    // A lesson with `chapters` chapters titled "<title> ch1", "<title> ch2", ...
    Seeded seed(bool isPublic, bool isPublished, int chapters, std::string_view title = "Lesson") {
        Seeded s;
        auto lesson = lessons_->Create("admin-1", title, "About it");
        EXPECT_TRUE(lesson);
        if (!lesson) return s;
        s.id = lesson->ID;
        services::LessonPatch patch;
        patch.IsPublic = isPublic;
        patch.IsPublished = isPublished;
        EXPECT_TRUE(lessons_->Update(s.id, "admin-1", patch));
        for (int i = 1; i <= chapters; ++i) {
            auto ch = chapters_->Create(s.id, "admin-1", std::string(title) + " ch" + std::to_string(i),
                                        "Body of **chapter " + std::to_string(i) + "**");
            EXPECT_TRUE(ch);
            if (ch) s.chapters.push_back(ch->ID);
        }
        return s;
    }

    // The member's subscription with the given chapters completed.
    void progress(std::int64_t lessonID, std::initializer_list<std::int64_t> completed,
                  std::string_view user = "member-1") {
        ASSERT_TRUE(subscriptions_->Subscribe(user, lessonID));
        for (auto id : completed) ASSERT_TRUE(subscriptions_->CompleteChapter(user, lessonID, id));
    }

    services::Subscription subscription(std::int64_t lessonID, std::string_view user = "member-1") {
        auto sub = subscriptions_->Get(user, lessonID);
        EXPECT_TRUE(sub);
        return sub ? *sub : services::Subscription{};
    }

    // A GET as a browser sends it with the session cookie (none for "").
    std::unique_ptr<Call> getRequest(std::string_view target, std::string_view session = {}) {
        auto call = std::make_unique<Call>("GET", target);
        if (!session.empty()) call->cookie("tamsel_session", session);
        return call;
    }
    std::unique_ptr<Call> get(std::string_view target, std::string_view session = {}) {
        return send(getRequest(target, session));
    }

    // A same-origin post carrying the session's CSRF token in the header, as
    // htmx sends it; `hxRequest` is the HX-Request header, none for a plain form.
    std::unique_ptr<Call> post(std::string_view target, std::string_view session, std::string form = {},
                               std::optional<std::string_view> hxRequest = std::nullopt) {
        auto call = std::make_unique<Call>("POST", target, std::move(form));
        call->sameOrigin();
        if (!session.empty()) {
            call->cookie("tamsel_session", session);
            call->header("X-CSRF-Token", h_->CSRFToken(session));
        }
        if (hxRequest) call->header("HX-Request", *hxRequest);
        return send(std::move(call));
    }

    // Through the router, as the server would.
    std::unique_ptr<Call> send(std::unique_ptr<Call> call) {
        router_.serve(call->req, call->res);
        return call;
    }

    std::string admin_;
    std::string member_;

private:
    void route(std::string_view pattern, Method m) {
        auto handler = [this, m](http::Request& req, http::Response& res) { (h_.get()->*m)(req, res); };
        ASSERT_TRUE(router_.handle(pattern, h_->SessionMiddleware(h_->CSRFMiddleware(handler))));
    }

    http::Router router_;
};

}  // namespace tamsel::web::test
