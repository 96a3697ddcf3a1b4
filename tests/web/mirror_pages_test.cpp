/*
 * Drives the admin pages that copy lessons from another instance, checking status, headers, HTML
 * and log lines of the handlers' answers. A fake instance plays the remote end over HTTP on a
 * loopback address, so a test shapes an outcome by replacing the canned answer of a path before it
 * posts a form. The mirror service and the handlers are rebuilt together when a test needs other
 * limits or address rules. The local lesson store, the log and the fake's record of requests are
 * then read back to show what a run did or left alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admin_fixture.hpp"
#include "platform/strings.hpp"
#include "services/dbgen/queries.hpp"
#include "services/mirror.hpp"
#include "support/fake_instance.hpp"
#include "web/mirror_page.hpp"
#include "web/toast.hpp"

namespace tamsel::web {
namespace {

using tamsel::testing::chapterJSON;
using tamsel::testing::FakeInstance;
using tamsel::testing::httpResponse;
using tamsel::testing::lessonJSON;
using tamsel::testing::okJSON;
using test::Call;
using test::contains;
using test::count;
using test::renderToString;

namespace json = boost::json;

class MirrorPagesTest : public test::AdminWebTest {
protected:
    void SetUp() override {
        AdminWebTest::SetUp();
        useMirror(true);
        // Remote lessons 7 and 9 with one chapter each; 8 is listed but its
        // lesson answer is 404, as for a draft that the token cannot see.
        remote_.set("/api/lessons",
                    okJSON(json::array{lessonJSON(7, "<b>Knots</b> & co", "", {}, {70, 71}, true),
                                       lessonJSON(8, "Draft", "", {}, {}), lessonJSON(9, "Sails", "", {}, {90})}));
        // Chapter ids are ten times the lesson id, so lesson 7 owns chapter 70 and lesson 9
        // chapter 90. The list above gives lesson 7 two chapter ids while its chapter answer holds
        // one: the connect table therefore shows 2, and a finished run reports 1.
        for (int id : {7, 9}) {
            auto path = "/api/lessons/" + std::to_string(id);
            auto title = id == 7 ? "<b>Knots</b> & co" : "Sails";
            remote_.set(path, okJSON(lessonJSON(id, title, "", {}, {id * 10})));
            // The chapter points at an image for which no answer is set, so a run counts one
            // missing image and still succeeds.
            remote_.set(path + "/chapters",
                        okJSON(json::array{chapterJSON(id * 10, id, "One", "![x](/img/gone.png)")}));
            remote_.set(path + "/attachments", okJSON(json::array{}));
        }
    }

    // Address rules and limits are fixed when the service is built, so changing them means a new
    // service and new handlers that point to it.
    void useMirror(bool allowPrivate, services::MirrorLimits limits = {}) {
        auto mirror = std::make_unique<services::MirrorService>(
            services::NewMirrorService(services::dbgen::New(*pool_), *lessons_, *chapters_, *images_, *attachments_,
                                       (dir_ / "tmp").string(), allowPrivate, clock_, limits));
        h_ = NewHandlers(*sessions_, *users_, *lessons_, *chapters_, *subscriptions_, *tokens_, *vouchers_, *images_,
                         *attachments_, mirror.get(), *duplicates_, mock_.get(), nullptr);
        // The handlers were given a bare pointer, so h_ is replaced before this line destroys the
        // previous service. Moving the unique_ptr leaves the new service at the same address, and
        // the pointer passed above stays valid.
        mirror_ = std::move(mirror);
    }

    // Each id becomes a field of its own, so 7 and 9 end the body with &lessonId=7&lessonId=9. Ids
    // are strings so that a test can also send one that is not a number.
    static std::string form(std::string_view url, std::string_view token, const std::vector<std::string>& ids = {}) {
        std::string out = "url=" + platform::queryEscape(url) + "&token=" + platform::queryEscape(token);
        for (const auto& id : ids) out += "&lessonId=" + platform::queryEscape(id);
        return out;
    }
    // Takes a finished body, which lets a test send an untidy URL or a token with special
    // characters; the overload below fills in the plain token tok.
    Call connect(std::string body, const std::string& session) {
        Call call("POST", "/admin/mirror/connect", std::move(body));
        send(call, &Handlers::HandleMirrorConnect, session);
        return call;
    }
    Call connect(std::string_view url) { return connect(form(url, "tok"), admin_); }
    // An empty session means the administrator here, so this helper cannot post as an anonymous
    // visitor.
    Call mirror(const std::vector<std::string>& ids, const std::string& session = {}) {
        Call call("POST", "/admin/mirror", form(remote_.url(), "tok", ids));
        send(call, &Handlers::HandleMirror, session.empty() ? admin_ : session);
        return call;
    }
    // Renders the expected notice with the page's own Toast, so the tests fix its kind and message
    // without repeating its markup.
    static std::string toast(std::string_view kind, std::string_view message) {
        return renderToString([&](html::Writer& w) { Toast(w, kind, message); });
    }

    // Keeps a record of the requests it receives, which is how a test shows that a refusal came
    // before any outbound call.
    FakeInstance remote_;
    // Owned by the fixture because the handlers receive only a pointer; useMirror keeps the two in
    // step.
    std::unique_ptr<services::MirrorService> mirror_;
};

// An anonymous visitor goes to the login page with the wanted page in next, while a signed-in
// member goes to the front page, since logging in again would not help.
TEST_F(MirrorPagesTest, OnlyAdministratorsReachTheMirrorPages) {
    Call anon("GET", "/admin/mirror");
    send(anon, &Handlers::HandleMirrorPage, "");
    EXPECT_EQ(anon.res.status, 303);
    EXPECT_EQ(anon.location(), "/login?next=%2Fadmin%2Fmirror");

    Call member("GET", "/admin/mirror");
    send(member, &Handlers::HandleMirrorPage, member_);
    EXPECT_EQ(member.res.status, 303);
    EXPECT_EQ(member.location(), "/");

    // The form is complete and names an existing lesson, so the session alone can be the reason
    // for the refusal.
    for (test::HandlerMethod handler : {&Handlers::HandleMirrorConnect, &Handlers::HandleMirror}) {
        Call call("POST", "/admin/mirror", form(remote_.url(), "tok", {"7"}));
        send(call, handler, member_);
        EXPECT_EQ(call.res.status, 303);
        EXPECT_EQ(call.location(), "/");
        // An admitted post gets no-store once its form has been parsed; the missing header places
        // this refusal ahead of that step.
        EXPECT_FALSE(call.res.headers.has("Cache-Control"));
    }
    EXPECT_TRUE(remote_.requests().empty());
}

TEST_F(MirrorPagesTest, ThePageShowsTheConnectForm) {
    Call call("GET", "/admin/mirror");
    send(call, &Handlers::HandleMirrorPage, admin_);
    ASSERT_EQ(call.res.status, 200);
    // No token appears on this page, unlike the connect answer, which repeats it in a hidden field
    // and must be marked no-store.
    EXPECT_FALSE(call.res.headers.has("Cache-Control"));
    auto html = call.text();
    EXPECT_TRUE(contains(html, "<title>Mirror lessons · Tamsel</title>"));
    EXPECT_TRUE(contains(html, R"(<a href="/admin/lessons" class="current">Admin</a>)"));
    // The form and the empty div after it are compared as one run of text, because the id in
    // hx-target has to match that div for the answer to land there. Pieces with the ~ delimiter
    // contain a closing parenthesis followed by a quote, which would end a plain raw string early.
    EXPECT_TRUE(contains(
        html,
        R"(<div class="window"><form hx-post="/admin/mirror/connect" hx-target="#mirror-lessons" hx-swap="innerHTML")"
        R"( autocomplete="off"><div class="window-title" style="justify-content:space-between"><h1>Mirror lessons</h1>)"
        R"(<a href="/admin/lessons" class="btn secondary">Back to lessons</a></div><div class="window-body">)"
        R"~(<p style="color:var(--text-secondary)">Copy lessons from another Tamsel instance through its REST API.)~"
        R"( Mirroring a lesson that was mirrored before clears it here and overrides it with the source's content,)"
        R"( including images and attachments. The token is used for these requests only and is never stored.</p>)"
        R"(<label>Instance URL <input type="url" name="url" placeholder="https://tamsel.example.org" required>)"
        R"(</label> <label>Personal Access Token (admin token of that instance) <input type="password")"
        R"( name="token" class="mono" required autocomplete="off"></label><div class="row"><button type="submit")"
        R"( class="btn primary">Connect</button></div></div></form></div><div id="mirror-lessons"></div>)"))
        << html;
}

TEST_F(MirrorPagesTest, ConnectListsTheRemoteLessonsWithTheirLocalCopies) {
    // Mirroring lesson 9 first gives the list one lesson with a local copy beside two without.
    ASSERT_EQ(mirror({"9"}).res.status, 200);
    auto local = lessons_->List({.authenticated = true, .admin = true, .unlocked = {}}, "");
    ASSERT_TRUE(local && local->size() == 1);
    auto localID = local->front().ID;

    // The URL carries spaces and a trailing slash, and the token has characters that are special
    // in HTML. The hidden fields must hold the tidied URL and the escaped token, because the
    // second form posts them back for the run. The pairing stored above under the plain URL must
    // still be found from this untidy spelling.
    auto call = connect(form("  " + remote_.url() + "/  ", "to\"k<"), admin_);
    ASSERT_EQ(call.res.status, 200) << call.text();
    EXPECT_EQ(call.res.headers.value("Cache-Control"), "no-store");
    auto html = call.text();
    auto base = remote_.url();
    EXPECT_TRUE(contains(html, R"(<div class="window"><form hx-post="/admin/mirror" hx-target="#mirror-results")"
                               R"( hx-swap="innerHTML" autocomplete="off"><div class="window-title"><h2>Lessons on )" +
                                   base + R"(</h2></div><input type="hidden" name="csrf_token" value=")" +
                                   h_->CSRFToken(admin_) + R"("> <input type="hidden" name="url" value=")" + base +
                                   R"("> <input type="hidden" name="token" value="to&#34;k&lt;"> <div)"))
        << html;
    // The remote title is foreign text and must be escaped both in the cell and in the aria-label.
    // The 2 counts the chapter ids 70 and 71 of the list answer; connecting does not need the
    // chapters themselves.
    EXPECT_TRUE(contains(html, R"(<thead><tr><th></th><th>Title</th><th>Status</th><th>Chapters</th><th>Here</th>)"
                               R"(</tr></thead> <tbody><tr><td><input type="checkbox" name="lessonId" value="7")"
                               R"( aria-label="Mirror &lt;b&gt;Knots&lt;/b&gt; &amp; co"></td>)"
                               R"(<td>&lt;b&gt;Knots&lt;/b&gt; &amp; co</td><td><span class="badge public")"
                               R"( title="Public">P</span></td><td>2</td>)"
                               R"~(<td><span style="color:var(--text-secondary)">New</span></td></tr>)~"))
        << html;
    // The link uses the id of the local copy, read from the store above, and not the remote id 9.
    EXPECT_TRUE(contains(html, R"(<td>Sails</td><td><span class="badge admin" title="Draft">✎</span></td><td>1</td>)"
                               R"(<td><a href="/lessons/)" +
                                   std::to_string(localID) +
                                   R"(/edit" class="link">Already mirrored (will be overridden)</a></td></tr>)"));
    EXPECT_TRUE(contains(html, R"(<button type="submit" class="btn primary">Mirror selected lessons</button></div>)"
                               R"(</div></form></div><div id="mirror-results"></div>)"));
    // Lesson 8 gets a box too, because the list alone decides the rows; that it cannot be read
    // shows only in a run. No box starts ticked, not even that of the lesson already mirrored.
    EXPECT_EQ(count(html, R"(type="checkbox")"), 3);
    EXPECT_EQ(count(html, " checked"), 0);

    // The same instance under a path prefix is another source.
    remote_.set("/sub/api/lessons", okJSON(json::array{lessonJSON(9, "Sails", "", {}, {90})}));
    auto prefixed = connect(remote_.url("/sub"));
    EXPECT_FALSE(contains(prefixed.text(), "Already mirrored"));
    EXPECT_TRUE(contains(prefixed.text(), ">New</span>"));
}

TEST_F(MirrorPagesTest, ConnectToAnInstanceWithoutLessonsSaysSo) {
    // An empty list is a valid answer, hence 200 and not a refusal, but with nothing to tick there
    // must be neither a table nor a submit button.
    remote_.set("/api/lessons", okJSON(json::array{}));
    auto call = connect(remote_.url());
    ASSERT_EQ(call.res.status, 200);
    auto html = call.text();
    EXPECT_TRUE(contains(html, R"~(<div class="window-body"><p style="color:var(--text-secondary)">That instance)~"
                               R"( has no lessons.</p></div></form></div><div id="mirror-results"></div>)"));
    EXPECT_FALSE(contains(html, "<table"));
    EXPECT_FALSE(contains(html, "<button"));
}

TEST_F(MirrorPagesTest, ConnectRefusalsAnswer422WithADangerNoticeOnly) {
    struct Case {
        std::string name;
        bool allowPrivate;
        std::string url;
        // Left empty, it keeps whatever answer the path already has.
        std::string answer;  // of /api/lessons
        std::string message;
    };
    // The first and third cases both name the loopback address with private addresses off, yet
    // plain http gets the https message: the scheme is judged before the address. The fake
    // instance is shared, so an answer set by one case stays for the next. That does not matter to
    // the cases with an empty answer, which are refused for their URL or go to port 1 instead of
    // the fake.
    const std::vector<Case> cases = {
        {"plain http", false, remote_.url(), "", "The instance URL is not valid (https is required)."},
        {"not a URL", true, "tamsel.example.org", "", "The instance URL is not valid (https is required)."},
        {"private address", false, "https://127.0.0.1:" + std::to_string(remote_.port()), "",
         "That address is private or local and mirroring from it is not allowed."},
        {"token refused", true, remote_.url(), httpResponse(401, ""), "The instance rejected the token."},
        {"unreachable", true, "http://127.0.0.1:1", "", "The instance could not be reached."},
        {"server error", true, remote_.url(), httpResponse(502, ""), "The instance returned an unexpected response."},
        {"not JSON", true, remote_.url(), httpResponse(200, "<html>"), "The instance returned an unexpected response."},
    };
    for (const auto& c : cases) {
        useMirror(c.allowPrivate);
        if (!c.answer.empty()) remote_.set("/api/lessons", c.answer);
        auto call = connect(c.url);
        EXPECT_EQ(call.res.status, 422) << c.name;
        EXPECT_EQ(call.res.headers.value("Content-Type"), "text/html; charset=utf-8") << c.name;
        EXPECT_EQ(call.res.headers.value("Cache-Control"), "no-store") << c.name;
        EXPECT_FALSE(call.res.headers.has("HX-Reswap")) << c.name;
        // Equality with the notice, rather than a search for it, also rules out a half-built
        // lesson list in the body.
        EXPECT_EQ(call.text(), toast("danger", c.message)) << c.name;
    }
    // These failures lie with the input or the other instance, so none may appear at ERROR, the
    // level kept for faults of this instance.
    for (const auto& line : log_.lines()) EXPECT_FALSE(contains(line, R"("level":"ERROR")")) << line;
}

TEST_F(MirrorPagesTest, ConnectAnswers500WhenThePairingsCannotBeRead) {
    // The remote list stays readable, so only the local lookup of existing copies can fail. That
    // is this instance's own fault and gives a 500 with an ERROR line instead of the 422 notice.
    ASSERT_TRUE(pool_->Exec("DROP TABLE lesson_mirrors", {}));
    auto call = connect(remote_.url());
    EXPECT_EQ(call.res.status, 500);
    // The answer stays general; the database cause goes to the log alone.
    EXPECT_EQ(call.text(), "failed to list remote lessons\n");
    EXPECT_EQ(call.res.headers.value("Cache-Control"), "no-store");
    auto logged = log_.text();
    EXPECT_TRUE(contains(logged,
                         R"("level":"ERROR","msg":"failed to list remote lessons","path":"/admin/mirror/connect")"
                         R"(,"method":"POST","error":"list lesson mirrors: )"))
        << logged;
}

TEST_F(MirrorPagesTest, MirrorPostRefusesBadFormsIdsAndAnEmptySelection) {
    // The sequence %zz is no valid percent escape, so parsing the form fails before no-store is
    // set.
    Call bad("POST", "/admin/mirror", "url=%zz");
    send(bad, &Handlers::HandleMirror, admin_);
    EXPECT_EQ(bad.res.status, 400);
    EXPECT_EQ(bad.text(), "bad form\n");
    EXPECT_FALSE(bad.res.headers.has("Cache-Control"));

    // The valid id comes first: a handler that parsed and ran the ids one by one would have
    // fetched lesson 7 before it met abc. All ids must be parsed before the first run starts.
    auto badID = mirror({"7", "abc"});
    EXPECT_EQ(badID.res.status, 400);
    EXPECT_EQ(badID.text(), "bad lesson id\n");
    EXPECT_EQ(badID.res.headers.value("Cache-Control"), "no-store");
    EXPECT_TRUE(remote_.requests().empty());  // nothing was mirrored, not even lesson 7

    // A form without ids is well formed, so it gets a notice the administrator can act on instead
    // of the plain 400 text.
    auto none = mirror({});
    EXPECT_EQ(none.res.status, 422);
    EXPECT_EQ(none.res.headers.value("Cache-Control"), "no-store");
    EXPECT_FALSE(none.res.headers.has("HX-Reswap"));
    EXPECT_EQ(none.text(), toast("warning", "Tick at least one lesson to mirror."));
}

TEST_F(MirrorPagesTest, MirrorGoesOnAfterAFailedLessonAndReportsEachOne) {
    // Lesson 8 stands in the middle, so the result for 9 shows that the loop carries on after a
    // failure.
    auto call = mirror({"7", "8", "9"});
    ASSERT_EQ(call.res.status, 200);
    EXPECT_EQ(call.res.headers.value("Cache-Control"), "no-store");
    auto html = call.text();
    auto local = lessons_->List({.authenticated = true, .admin = true, .unlocked = {}}, "");
    ASSERT_TRUE(local && local->size() == 2);
    // The store holds the title as the source sent it; escaping happens when the page is rendered,
    // which is why the search uses the raw tags and the HTML below does not.
    auto knots = std::ranges::find(*local, "<b>Knots</b> & co", &services::Lesson::Title)->ID;
    // The unreachable image counts as missing and not as copied, so the line reads 0 images and 1
    // skipped.
    EXPECT_TRUE(contains(html, R"(<div class="window"><div class="window-title"><h2>Mirror results</h2></div>)"
                               R"(<div class="window-body"><p><a href="/lessons/)" +
                                   std::to_string(knots) +
                                   R"(/edit" class="link">&lt;b&gt;Knots&lt;/b&gt; &amp; co</a> — created as a draft:)"
                                   R"( 1 chapters, 0 images, 0 attachments (1 images missing on the source were)"
                                   R"( skipped)</p>)"))
        << html;
    EXPECT_TRUE(contains(html, R"~(<p style="color:var(--status-danger)">Remote lesson 8: The instance returned an)~"
                               R"( unexpected response.</p></div></div>)"));
    EXPECT_EQ(count(html, "<p><a href="), 2);
    // One failure among three lessons is enough to turn the closing notice to danger.
    EXPECT_TRUE(html.ends_with(toast("danger", "Some lessons could not be mirrored."))) << html;
    // The other instance's failure, not ours: a warning with its cause.
    EXPECT_EQ(count(log_.text(), "failed to mirror lesson"), 1);
    EXPECT_TRUE(contains(log_.text(), R"("level":"WARN","msg":"failed to mirror lesson","path":"/admin/mirror",)"
                                      R"("remote_lesson_id":8,"error":"unexpected response from mirror source: )"
                                      R"(not found")"))
        << log_.text();

    // The second run finds the pairings left by the first, so both lessons are overridden instead
    // of created. With lesson 8 left out nothing fails, and the closing notice counts both.
    auto again = mirror({"7", "9"});
    EXPECT_EQ(count(again.text(), "— overridden: 1 chapters"), 2);
    EXPECT_TRUE(again.text().ends_with(toast("info", "Mirrored 2 lesson(s).")));
}

TEST_F(MirrorPagesTest, AFailureOfThisInstanceIsLoggedAndShownAsUnexpected) {
    // The service was built with this path as its temporary folder, so creating a file below it
    // fails. The stream is a temporary object and is closed at the end of the statement, so the
    // file exists before the post.
    std::ofstream(dir_ / "tmp") << "a file where the mirror's temporary folder belongs";
    auto call = mirror({"9"});
    ASSERT_EQ(call.res.status, 200);
    // The page still answers 200, because failures are reported per lesson. It names no cause
    // here, while the log line gives it at ERROR.
    EXPECT_TRUE(contains(call.text(), ">Remote lesson 9: Unexpected error while mirroring.</p>"));
    EXPECT_TRUE(contains(log_.text(), R"("level":"ERROR","msg":"failed to mirror lesson","path":"/admin/mirror",)"
                                      R"("remote_lesson_id":9,"error":"create temp file: )"))
        << log_.text();
}

// Each failed run is told for what it is, and logged once with its cause.
TEST_F(MirrorPagesTest, AFailedRunNamesItsCauseAndLogsItOnce) {
    struct Case {
        std::string name;
        services::MirrorLimits limits;
        // Runs after the normal chapter answer is restored, so a case describes only its own
        // difference.
        std::function<void(FakeInstance&)> change;
        std::string message;
        std::string logged;  // the error as logged
    };
    // With a limit of 0 the single chapter of lesson 9 is already too many, so that case needs no
    // change to the remote answers.
    const std::vector<Case> cases = {
        {"answer cut off",
         {},
         [](FakeInstance& r) {
             // The header promises 50 bytes and the body has one, the bracket, so 50 - 1 = 49 are
             // outstanding when the connection closes.
             r.set("/api/lessons/9/chapters", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n[");
         },
         "The answer of the instance was cut off.",
         "mirror source unreachable: transfer closed with 49 bytes remaining to read"},
        {"over a limit",
         {.chapters = 0},
         [](FakeInstance&) {},
         "The lesson is larger than this instance mirrors: at most 0 chapters per run.",
         "mirror run over a limit: at most 0 chapters per run"},
        {"out of time",
         {.runTime = std::chrono::seconds(1)},
         [](FakeInstance& r) {
             // The fixed answer is removed so that the slow handler set next serves this path.
             r.drop("/api/lessons/9/chapters");
             r.setPrefix("/api/lessons/9/chapters", [](const auto&) {
                 // The 2.5 seconds outlast the run time of 1 second, so the deadline passes while
                 // the run waits for this answer.
                 std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                 return okJSON(json::array{});
             });
         },
         "The run timed out: it took longer than a run may take.",
         "mirror source unreachable: the run's time ran out"},
    };
    for (const auto& c : cases) {
        // Undoes what the previous case did to this path; the cut-off answer would otherwise spoil
        // the limit case.
        remote_.set("/api/lessons/9/chapters", okJSON(json::array{chapterJSON(90, 9, "One", "![x](/img/gone.png)")}));
        useMirror(true, c.limits);
        c.change(remote_);
        // The log grows over all cases, so only the text after this mark belongs to the current
        // one.
        auto before = log_.text().size();
        auto call = mirror({"9"});
        ASSERT_EQ(call.res.status, 200) << c.name;
        EXPECT_TRUE(contains(call.text(), ">Remote lesson 9: " + c.message + "</p>")) << c.name << ": " << call.text();
        auto logged = log_.text().substr(before);
        EXPECT_EQ(count(logged, "failed to mirror lesson"), 1) << c.name;
        EXPECT_TRUE(contains(logged, R"("level":"WARN","msg":"failed to mirror lesson","path":"/admin/mirror",)"
                                     R"("remote_lesson_id":9,"error":")" +
                                         c.logged + "\""))
            << c.name << ": " << logged;
        // The posted token is tok; it must not turn up at the end of a quoted value in the log.
        EXPECT_FALSE(contains(logged, "tok\"")) << c.name;
    }
}

// Runs wait for the other instance on a lane of a few threads; a request
// beyond them is told so at once and asks the other instance nothing.
TEST_F(MirrorPagesTest, RequestsBeyondTheMirrorLaneAreToldSoAtOnce) {
    std::mutex mu;
    std::condition_variable cv;
    // Both waiting and open are guarded by mu, since the fake's handler and the test body run on
    // different threads.
    int waiting = 0;
    bool open = false;
    // Each lesson in this test refers to this image, so holding back its answer stops every run
    // midway while it still occupies its place on the lane.
    remote_.setPrefix("/img/gone.png", [&](const auto&) {
        std::unique_lock lock(mu);
        ++waiting;
        cv.notify_all();
        // Waiting releases the mutex, which lets the next held request enter and be counted.
        cv.wait(lock, [&] { return open; });
        return httpResponse(404, "");
    });
    // Together with lesson 9 this makes five lessons: four to fill the lane and lesson 14 to find
    // it full.
    for (int id : {11, 12, 13, 14}) {
        auto path = "/api/lessons/" + std::to_string(id);
        remote_.set(path, okJSON(lessonJSON(id, "Lesson " + std::to_string(id), "", {}, {id * 10})));
        remote_.set(path + "/chapters", okJSON(json::array{chapterJSON(id * 10, id, "One", "![x](/img/gone.png)")}));
        remote_.set(path + "/attachments", okJSON(json::array{}));
    }
    std::vector<std::future<std::string>> running;
    // Each post blocks until the gate opens, so each needs a thread of its own.
    for (int id : {9, 11, 12, 13})
        running.push_back(std::async(std::launch::async, [this, id] { return mirror({std::to_string(id)}).text(); }));
    {
        std::unique_lock lock(mu);
        // Four held image requests prove that the lane is full. Without this wait lesson 14 could
        // slip in before the others and be accepted.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 4; })) << waiting;
    }
    // Also sent from another thread: if the request were queued instead of refused, the test would
    // see a timeout and not hang here.
    auto beyond = std::async(std::launch::async, [this] { return mirror({"14"}); });
    // The outcome is only noted, not asserted yet. A future from std::async waits for its thread
    // when destroyed, so leaving the test before the gate opens would wait on the held runs.
    auto answered = beyond.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    {
        // The flag changes under the mutex so that no handler can miss it between testing the
        // condition and going to sleep.
        std::lock_guard lock(mu);
        open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(answered);
    auto refused = beyond.get();
    // Being turned away counts as the failure of one lesson, so the page itself still answers 200.
    EXPECT_EQ(refused.res.status, 200);
    EXPECT_TRUE(
        contains(refused.text(), ">Remote lesson 14: Too many mirror requests are under way; try again shortly.</p>"))
        << refused.text();
    EXPECT_EQ(remote_.count("/api/lessons/14"), 0);
    // The released image answers are 404, which a run treats as a missing image, so all four runs
    // succeed.
    for (auto& r : running) EXPECT_TRUE(contains(r.get(), "Mirrored 1 lesson(s)."));
}

// The nouns keep their plural even for one, and the bracketed part about missing images appears
// only when their number is not zero.
TEST_F(MirrorPagesTest, SummariesNameWhatTheRunDid) {
    EXPECT_EQ(mirrorSummary({.LessonID = 1,
                             .Title = "T",
                             .Created = true,
                             .Chapters = 1,
                             .Images = 1,
                             .Attachments = 1,
                             .MissingImages = 0}),
              "created as a draft: 1 chapters, 1 images, 1 attachments");
    EXPECT_EQ(mirrorSummary({.LessonID = 1,
                             .Title = "T",
                             .Created = false,
                             .Chapters = 3,
                             .Images = 0,
                             .Attachments = 2,
                             .MissingImages = 2}),
              "overridden: 3 chapters, 0 images, 2 attachments (2 images missing on the source were skipped)");
}

}  // namespace
}  // namespace tamsel::web
