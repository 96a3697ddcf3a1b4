/*
 * Pins the behaviour of the HTTP value types without opening a socket: headers, cookies, request
 * targets, queries, forms, body limits, responses and dates. Where the output is text, tables of
 * cases compare it with the exact string expected. A request refers to its body by pointer, so
 * each test keeps the StringBody in a local of its own. For forms the order matters: formRequest
 * fills in target, headers and body, a test may then change the declared length or call limitBody,
 * and parseForm runs last.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/http.hpp"
#include "platform/time.hpp"

namespace tamsel::platform::http {
namespace {

// The date becomes midnight UTC and the durations are added to it, so nothing is range-checked: an
// hour of 25 would run on into the next day.
Instant at(int y, unsigned m, unsigned d, int h, int min, int s) {
    return std::chrono::sys_days(
               std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)}) +
           std::chrono::hours(h) + std::chrono::minutes(min) + std::chrono::seconds(s);
}

TEST(Headers, NamesCompareCaseInsensitivelyAndValuesCannotBreakLines) {
    Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("set-cookie", "b=2");
    // Left in place, CR LF would end this header line and start a second one. The check asks that
    // neither character survives, not what stands in for them.
    h.set("X-Note", "one\r\nInjected: yes");
    EXPECT_EQ(h.values("SET-COOKIE").size(), 2u);
    EXPECT_EQ(h.value("x-note").find_first_of("\r\n"), std::string::npos);
    // One set must clear both values added above, although they were added under two other
    // spellings.
    h.set("SET-cookie", "c=3");
    ASSERT_EQ(h.values("Set-Cookie").size(), 1u);
    EXPECT_EQ(h.value("Set-Cookie"), "c=3");
    h.del("x-NOTE");
    EXPECT_FALSE(h.has("X-Note"));
}

// The callback runs last, so it can override the name and value too. The default is an empty
// std::function, which has to be tested first because calling it would throw.
Cookie cookie(std::string name, std::string value, const std::function<void(Cookie&)>& more = {}) {
    Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    if (more) more(c);
    return c;
}

TEST(Cookie, FormatsSetCookieSanitisingValuesAndDroppingBadNames) {
    struct Case {
        Cookie c;
        std::string want;
    };
    // An empty want means the cookie is refused, as for a name that is empty or holds a space.
    // Within a value, the quote, semicolon, backslash, control byte and non-ASCII bytes are
    // dropped, which leaves abcd in the dirty case; a space or comma stays and puts the whole
    // value in quotes. A negative maxAge is written as Max-Age=0.
    const Case cases[] = {
        {cookie("tamsel_session", "abc",
                [](Cookie& c) {
                    c.path = "/";
                    c.maxAge = 3600;
                    c.secure = c.httpOnly = true;
                    c.sameSite = SameSite::Lax;
                }),
         "tamsel_session=abc; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax"},
        {cookie("gone", "", [](Cookie& c) { c.path = "/", c.maxAge = -1; }), "gone=; Path=/; Max-Age=0"},
        {cookie("spaced", "a b,c"), "spaced=\"a b,c\""},
        {cookie("dirty", "a\"b;c\\d\x01\xc3\xa9"), "dirty=abcd"},
        {cookie("p", "v", [](Cookie& c) { c.path = "/a;b\n"; }), "p=v; Path=/ab"},
        {cookie("exp", "1",
                [](Cookie& c) {
                    // The weekday in the expected text is not given here; it has to be worked out
                    // from the date.
                    c.expires = at(2030, 1, 2, 3, 4, 5);
                    c.sameSite = SameSite::Strict;
                }),
         "exp=1; Expires=Wed, 02 Jan 2030 03:04:05 GMT; SameSite=Strict"},
        {cookie("old", "1",
                [](Cookie& c) {
                    // The zero instant stands for no expiry, so no Expires attribute is written.
                    c.expires = zeroInstant();
                    c.sameSite = SameSite::None;
                }),
         "old=1; SameSite=None"},
        {cookie("bad name", "1"), ""},
        {cookie("", "1"), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(formatSetCookie(c.c), c.want) << c.c.name;

    Response res;
    // A refused cookie must leave no header behind, not one with an empty value.
    res.setCookie(cookie("bad;name", "1"));
    EXPECT_FALSE(res.headers.has("Set-Cookie"));
}

TEST(Request, ReadsTheFirstCookieOfANameSkippingMalformedPairs) {
    Request req;
    // The second pair named a shows that the earlier one wins, across separate Cookie headers as
    // well. A name with a space or a value with a backslash loses that pair alone; the pairs after
    // it are still read.
    req.headers.add("Cookie", "a=1; b=\"quoted\"; bad name=x; c=has\\slash;  d = 4 ;e=");
    req.headers.add("Cookie", "a=second");
    EXPECT_EQ(req.cookie("a"), "1");
    EXPECT_EQ(req.cookie("b"), "quoted");
    EXPECT_FALSE(req.cookie("c"));
    EXPECT_EQ(req.cookie("d"), " 4");  // only the name is trimmed, never the value
    EXPECT_EQ(req.cookie("e"), "");
    EXPECT_FALSE(req.cookie("missing"));
    // The five are a, b, d and e from the first header and the second a: cookies() keeps the
    // duplicate that cookie() passes over.
    EXPECT_EQ(req.cookies().size(), 5u);
}

TEST(Request, SetTargetSplitsAndDecodes) {
    struct Case {
        std::string target, path, rawPath, rawQuery;
    };
    // The path is percent-decoded but a plus in it stays a plus, and rawPath keeps the escapes as
    // sent. Dot segments are not resolved, so "..%2f" turns into a literal "../" within path. An
    // absolute http target loses its scheme and host, and a missing path becomes "/".
    const Case cases[] = {
        {"/a%20b/c+d?q=1+2&x", "/a b/c+d", "/a%20b/c+d", "q=1+2&x"},
        {"/img/..%2fdb", "/img/../db", "/img/..%2fdb", ""},
        {"http://example.com/x?y", "/x", "/x", "y"},
        {"http://example.com", "/", "/", ""},
        {"/?", "/", "/", ""},
    };
    for (const auto& c : cases) {
        Request req;
        // Stops at the first refused target, since the parts compared below would mean nothing.
        ASSERT_TRUE(req.setTarget(c.target)) << c.target;
        EXPECT_EQ(req.path, c.path) << c.target;
        EXPECT_EQ(req.rawPath, c.rawPath) << c.target;
        EXPECT_EQ(req.rawQuery, c.rawQuery) << c.target;
        EXPECT_EQ(req.target, c.target);
    }
    // In turn: an empty target, a bad escape, a cut-off escape, a raw space, a control byte, a
    // missing leading slash and a scheme other than http.
    for (const char* bad : {"", "/a%zz", "/a%2", "/a b", "/a\x01", "lessons", "ftp://x/y"}) {
        Request req;
        EXPECT_FALSE(req.setTarget(bad)) << bad;
    }
}

TEST(Request, QueryDecodesPlusAsSpaceAndSkipsBrokenPairs) {
    Request req;
    // The target is accepted in spite of "%zz" because the query is kept raw and decoded on
    // reading, where that pair is dropped. A pair holding a semicolon is dropped whole, not split
    // in two. In q, the plus becomes a space and %2B a plus, giving "a b+c".
    ASSERT_TRUE(req.setTarget("/search?q=a+b%2Bc&tag=x&tag=y&empty=&flag&bad=%zz&semi=1;2&%E2%9C%93=ok"));
    EXPECT_EQ(req.query("q"), "a b+c");
    EXPECT_EQ(req.queryAll("tag"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(req.query("empty"), "");
    EXPECT_TRUE(req.hasQuery("flag"));
    EXPECT_FALSE(req.hasQuery("bad"));
    EXPECT_FALSE(req.hasQuery("semi"));
    EXPECT_EQ(req.query("\xE2\x9C\x93"), "ok");
    EXPECT_FALSE(req.query("missing"));
}

// The returned request points at holder, so the caller must keep holder alive for as long as the
// body may be read.
Request formRequest(std::string method, std::string target, std::string contentType, std::string body,
                    StringBody& holder) {
    Request req;
    req.method = std::move(method);
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function that returns a Request.
    EXPECT_TRUE(req.setTarget(target));
    req.headers.set("Content-Type", contentType);
    holder = StringBody(body);
    req.body = &holder;
    req.contentLength = static_cast<std::int64_t>(body.size());
    return req;
}

TEST(Request, FormPutsBodyValuesBeforeQueryValues) {
    StringBody body("");
    Request req = formRequest("POST", "/f?name=fromQuery&only=q", "application/x-www-form-urlencoded; charset=UTF-8",
                              "name=from+body&title=A%26B", body);
    ASSERT_TRUE(req.parseForm());
    EXPECT_EQ(req.formValue("name"), "from body");
    EXPECT_EQ(req.formValues("name"), (std::vector<std::string>{"from body", "fromQuery"}));
    EXPECT_EQ(req.formValue("title"), "A&B");
    EXPECT_EQ(req.formValue("only"), "q");
    // postForm() holds the pairs of the body alone, while formValue also falls back to the query.
    EXPECT_EQ(req.postForm().count("only"), 0u);
    EXPECT_EQ(req.formValue("missing"), "");
}

// For GET and DELETE the body is not consulted at all: a=2 does not show up beside the query's
// value, and a JSON content type is no reason to fail.
TEST(Request, FormIgnoresBodiesOfOtherMethods) {
    StringBody b1(""), b2("");
    Request get = formRequest("GET", "/f?a=1", "application/x-www-form-urlencoded", "a=2", b1);
    EXPECT_TRUE(get.parseForm());
    EXPECT_EQ(get.formValues("a"), (std::vector<std::string>{"1"}));
    Request del = formRequest("DELETE", "/f?a=1", "application/json", "{}", b2);
    EXPECT_TRUE(del.parseForm());
    EXPECT_EQ(del.formValues("a"), (std::vector<std::string>{"1"}));
}

// Read as an empty form, a body of another kind would give the handler empty
// values for the fields it does hold.
TEST(Request, FormRefusesABodyThatIsNoURLEncodedForm) {
    struct Case {
        std::string method, contentType, body;
        std::int64_t declared;  // Content-Length, -1 for a chunked body
        bool form;
    };
    // The content type decides, without regard to case or parameters. A missing type passes when
    // the declared length is 0, but not with 3 or with -1, where a body may follow. A JSON type is
    // refused even when the body is empty.
    const Case cases[] = {
        {"POST", "application/x-www-form-urlencoded", "a=2", 3, true},
        {"PATCH", "Application/X-WWW-Form-URLEncoded ; charset=UTF-8", "a=2", 3, true},
        {"PUT", "application/x-www-form-urlencoded", "a=2", -1, true},
        {"POST", "", "", 0, true},  // no body at all: the empty form
        {"PATCH", "application/json", R"({"a":"2"})", 9, false},
        {"POST", "multipart/form-data; boundary=X",
         "--X\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n2\r\n--X--", 58, false},
        {"PUT", "text/plain", "a=2", 3, false},
        {"POST", "application/json", "", 0, false},
        {"PATCH", "", "a=2", 3, false},
        {"POST", "", "a=2", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.contentType + " " + c.body);
        StringBody holder("");
        Request req = formRequest(c.method, "/f", c.contentType, c.body, holder);
        // Replaces the true size set by formRequest, so that the rows with -1 look like chunked
        // bodies.
        req.contentLength = c.declared;
        auto parsed = req.parseForm();
        EXPECT_EQ(static_cast<bool>(parsed), c.form);
        // After a refusal the field must read as empty, not as something half parsed.
        EXPECT_EQ(req.formValue("a"), c.form && !c.body.empty() ? "2" : "");
        if (!c.form) {
            EXPECT_EQ(parsed.error().message(), "request body is not a URL-encoded form");
        }
    }
}

TEST(Request, FormRefusesBrokenOrOversizedBodies) {
    StringBody b1(""), b2(""), b3("");
    Request broken = formRequest("POST", "/f", "application/x-www-form-urlencoded", "a=%zz&b=2", b1);
    auto r = broken.parseForm();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid URL escape \"%zz\"");
    EXPECT_EQ(broken.formValue("b"), "2");  // the well-formed pairs stay readable

    // 10u << 20 is 10,485,760 bytes, so this body is one byte over the cap.
    Request big = formRequest("POST", "/f", "application/x-www-form-urlencoded", std::string((10u << 20) + 1, 'a'), b2);
    auto r2 = big.parseForm();
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "http: POST too large");

    Request limited = formRequest("POST", "/f", "application/x-www-form-urlencoded", "a=1234567890", b3);
    // Must come before parseForm, which then reads through the limit. The body has 12 bytes
    // against 5, and the error carries the ErrBodyTooLarge kind.
    limited.limitBody(5);
    auto r3 = limited.parseForm();
    ASSERT_FALSE(r3);
    EXPECT_TRUE(is(r3.error(), ErrBodyTooLarge));

    // A handler's own limit replaces the 10 MiB cap.
    StringBody b4("");
    Request larger =
        formRequest("POST", "/f", "application/x-www-form-urlencoded", "a=" + std::string((10u << 20) + 10, 'x'), b4);
    // The limit is 11,534,336 bytes and the body 10,485,772, counting "a=": over the default cap,
    // yet under the handler's limit.
    larger.limitBody(11 << 20);
    ASSERT_TRUE(larger.parseForm());
    EXPECT_EQ(larger.formValue("a").size(), (10u << 20) + 10);
}

TEST(Request, LimitBodyAllowsExactlyTheLimit) {
    StringBody exact("12345");
    Request req;
    req.body = &exact;
    req.contentLength = -1;
    req.limitBody(5);
    // Read through req.body, not through exact, because limitBody puts the limit in front of the
    // request's body. The maximum of 100 is far off, so readAll's own check cannot interfere.
    auto all = readAll(*req.body, 100);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, "12345");

    StringBody over("123456");
    Request req2;
    req2.body = &over;
    // No length is declared here, so the sixth byte has to be noticed while reading.
    req2.limitBody(5);
    auto r = readAll(*req2.body, 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrBodyTooLarge));

    // A declared length over the limit fails before anything is read.
    StringBody declared("123456");
    Request req3;
    req3.body = &declared;
    req3.contentLength = 6;
    req3.limitBody(5);
    char buf[4];
    // The buffer is smaller than the limit, so this failure can come from the declared length of 6
    // alone.
    EXPECT_FALSE(req3.body->read(buf));
    // Reads the underlying body directly: all six bytes are still there, so the failed read
    // consumed none.
    auto rest = readAll(declared, 100);
    EXPECT_EQ(*rest, "123456");
}

TEST(ReadAll, RefusesMoreThanMax) {
    StringBody body("abcdef");
    // Six bytes against a maximum of five must give an error, not the first five bytes.
    auto r = readAll(body, 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrBodyTooLarge));
}

TEST(Response, ErrorIsPlainTextAndRedirectEscapesItsLocation) {
    Response res;
    res.headers.set("Content-Type", "text/html");
    res.headers.set("Content-Length", "99");
    res.setBody("<p>partial</p>");
    // Has to undo what the handler had prepared: the HTML type, the length of 99, which would no
    // longer fit, and the partial body.
    res.error(500, "failed to save lesson");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.headers.value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.value("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(res.headers.has("Content-Length"));
    ASSERT_EQ(res.body.size(), 1u);
    EXPECT_EQ(std::get<std::string>(res.body[0]), "failed to save lesson\n");

    Response r2;
    // The two bytes of the accented letter are percent-encoded, and CR and LF become one space
    // each, which keeps the location on a single line.
    r2.redirect(303, "/lessons/5?caf\xc3\xa9=1\r\nX: y");
    EXPECT_EQ(r2.status, 303);
    EXPECT_EQ(r2.headers.value("Location"), "/lessons/5?caf%C3%A9=1  X: y");
}

TEST(Response, WriteAppendsAndBodySizeCountsEverySegment) {
    static const unsigned char bytes[] = {1, 2, 3};
    Response res;
    res.write("ab");
    res.write("cd");
    res.body.emplace_back(std::span<const unsigned char>(bytes));
    // The null file does no harm here: the size is taken from the length field, 7, and no file is
    // read.
    res.body.emplace_back(FileSegment{nullptr, 10, 7});
    res.write("e");
    // "ab" and "cd" share one text segment, but "e" follows a file segment and needs a new one,
    // which makes four. Their sizes add up to 15.
    EXPECT_EQ(res.body.size(), 4u);
    EXPECT_EQ(res.bodySize(), 4 + 3 + 7 + 1);
}

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
    Instant t = at(1994, 11, 6, 8, 49, 37);
    EXPECT_EQ(formatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
    // The two-digit year 94 has to be read as 1994.
    EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"), t);
    // Correct syntax is not enough: 31 February, hour 25 and an unknown weekday are refused, as is
    // a zone other than GMT.
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                            "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT", "yesterday"})
        EXPECT_FALSE(parseHTTPDate(bad)) << bad;
}

}  // namespace
}  // namespace tamsel::platform::http
