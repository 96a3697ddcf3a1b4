// Every page handler that saves what a form sends refuses a body that is not
// a URL-encoded form, and stores nothing: read as an empty form, such a body
// would save empty texts and cleared flags over the stored ones.
#include <gtest/gtest.h>

#include <string>

#include "app_fixture.hpp"

namespace tamsel::app {
namespace {

using test::kForm;
using test::kJSON;

class FormBodiesTest : public test::AppTest {
protected:
    std::vector<test::MockUser> mockUsers() const override {
        return {{"admin-1", "Ada Admin", true}, {"member-1", "Mo Member", false}};
    }

    // Everything the forms below could change, as the API shows it.
    std::string state() {
        // Needs bearer_ and lesson_ to be set. Statuses are not checked here, so an error answer
        // would simply become part of the compared text; the last check of the test shows that a
        // real change is seen.
        std::string out;
        for (const std::string& target : {std::string("/api/users"), std::string("/api/lessons"),
                                          "/api/lessons/" + lesson_, "/api/lessons/" + lesson_ + "/chapters",
                                          std::string("/api/tokens"), "/api/lessons/" + lesson_ + "/vouchers"})
            out += target + " " + send("GET", target, {.bearer = bearer_})->text() + "\n";
        return out;
    }

    test::AppTest::Browser admin_;
    std::string bearer_;
    std::string lesson_;
    std::string chapter_;
};

// Sends 8 routes with 5 bodies each, 40 requests, and compares the whole state after each one with
// the state before the first.
TEST_F(FormBodiesTest, ABodyThatIsNoURLEncodedFormIsABadFormAndChangesNothing) {
    (void)signIn("member-1");
    admin_ = signIn("admin-1");
    bearer_ = mintThroughTheForm(admin_, "2999-01-01");
    ASSERT_FALSE(bearer_.empty());
    lesson_ = createdID("/api/lessons", R"({"title":"Knots","prolog":"Loops"})", bearer_);
    chapter_ = createdID("/api/lessons/" + lesson_ + "/chapters", R"({"title":"Bowline","body":"Rabbit"})", bearer_);
    // Sets both flags and a tag first. On a fresh lesson a handler that wrongly saved an empty
    // form might store what was already there, and the comparison would miss it.
    ASSERT_EQ(send("PATCH", "/api/lessons/" + lesson_,
                   {.body = R"({"isPublished":true,"isPublic":true,"tags":["ropes"]})",
                    .contentType = kJSON,
                    .bearer = bearer_})
                  ->res.status,
              200);

    struct Route {
        std::string method, target;
    };
    // The first four routes overwrite something stored, the last four create something new. A
    // wrong save thus shows either as a changed text or as an additional entry.
    const Route routes[] = {
        {"PATCH", "/profile"},
        {"PATCH", "/admin/users/member-1"},
        {"PATCH", "/lessons/" + lesson_},
        {"POST", "/lessons/" + lesson_ + "/chapters/" + chapter_},
        {"POST", "/lessons"},
        {"POST", "/lessons/" + lesson_ + "/chapters"},
        {"POST", "/profile/tokens"},
        {"POST", "/lessons/" + lesson_ + "/vouchers"},
    };
    struct Body {
        std::string name, contentType, text;
    };
    // The plain text body and the one without a content type hold text that would parse well as a
    // form, so the refusal has to rest on the declared type. The empty JSON body shows that having
    // nothing to read is no excuse from the check.
    const Body bodies[] = {
        {"multipart", "multipart/form-data; boundary=XyZ",
         "--XyZ\r\nContent-Disposition: form-data; name=\"displayName\"\r\n\r\nEve\r\n--XyZ--\r\n"},
        {"JSON", kJSON, R"({"displayName":"Eve","title":"Eve"})"},
        {"plain text", "text/plain", "displayName=Eve&title=Eve"},
        {"JSON without a body", kJSON, ""},
        {"no content type", "", "displayName=Eve&title=Eve"},
    };
    // Taken once, after the last setup step. A change made by one request therefore also fails the
    // comparisons that follow it; the first failing trace names the culprit.
    const auto before = state();
    for (const auto& r : routes)
        for (const auto& b : bodies) {
            SCOPED_TRACE(r.method + " " + r.target + " with " + b.name);
            // Session and CSRF token are good ones, so the 400 can't be mistaken for a refusal of
            // the sender.
            auto x =
                send(r.method, r.target,
                     {.body = b.text, .contentType = b.contentType, .session = admin_.session, .csrf = admin_.csrf});
            EXPECT_EQ(x->res.status, 400);
            EXPECT_EQ(x->text(), "bad form\n");
            EXPECT_EQ(state(), before);
        }
    // The same handlers still take a real form.
    auto saved = send("PATCH", "/profile",
                      {.body = "displayName=Ada+L&email=ada%40example.org",
                       .contentType = kForm,
                       .session = admin_.session,
                       .csrf = admin_.csrf});
    // The counterpart to the loop: the same route, session and token succeed once the type is
    // right, and state() does notice a saved profile. Without this, comparisons that could never
    // differ would pass unnoticed.
    EXPECT_EQ(saved->res.status, 200) << saved->text();
    EXPECT_NE(state(), before);
}

}  // namespace
}  // namespace tamsel::app
