/*
 * Drives the lesson administration handlers with built requests and compares status codes, headers
 * and HTML with the exact text expected. The fixture passes a session value, admin_ or member_, to
 * each handler, and the tests then read the lesson and chapter services to see what was really
 * stored. Settings saves carry a version computed from the stored lesson, so tests either let
 * patch add the current one or call patchExactly to send a stale or absent one. Several checks
 * slice the page by string position to prove where an element sits, as well as that it exists.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "admin_fixture.hpp"
#include "platform/strings.hpp"
#include "services/edit_version.hpp"
#include "services/errors.hpp"
#include "web/lesson_admin.hpp"

namespace tamsel::web {
namespace {

using test::Call;
using test::contains;
using test::count;

// Adds the settings-save helpers to the admin fixture. They all read lessons with admin rights,
// because the lessons under test are often private drafts.
class LessonAdminTest : public test::AdminWebTest {
protected:
    // The form as the page sends it: with the version of the stored settings.
    Call patch(std::int64_t lessonID, std::string form) {
        // Reads the version afresh on each call, so several saves in a row are not refused as
        // stale. When the lesson can't be read, the form goes out without a version; the
        // deleted-lesson test relies on this to reach the handler at all.
        auto lesson = lessons_->Get(lessonID, {.authenticated = true, .admin = true});
        if (lesson) form = "version=" + services::lessonSettingsVersion(*lesson) + "&" + form;
        return patchExactly(lessonID, std::move(form));
    }
    // Sends the body untouched, so the caller decides whether the version is current, old, empty
    // or absent. The response stays in the returned Call for the test to inspect.
    Call patchExactly(std::int64_t lessonID, std::string form) {
        Call call("PATCH", "/lessons/" + id(lessonID), std::move(form));
        send(call, &Handlers::HandleLessonUpdate, admin_, id(lessonID));
        return call;
    }

    // Uses EXPECT because ASSERT can only return from a void function. A failed read is recorded
    // and yields a default Lesson, so the comparisons that follow fail as well instead of
    // dereferencing an empty result.
    services::Lesson stored(std::int64_t lessonID) const {
        auto lesson = lessons_->Get(lessonID, {.authenticated = true, .admin = true});
        EXPECT_TRUE(lesson);
        return lesson ? *lesson : services::Lesson{};
    }

    // A settings form as the page sends it: both flags unticked.
    static std::string settings(std::string_view title, std::string_view tags = "",
                                std::string_view flags = "isPublic=false&isPublished=false") {
        // The arguments go in as they are, so callers pass form-encoded text: "Algebra+I" is
        // stored as "Algebra I". The prolog is sent present but empty, which differs from leaving
        // it out, so a test about keeping a stored prolog has to write its own form.
        return "title=" + std::string(title) + "&prolog=&tags=" + std::string(tags) + "&" + std::string(flags);
    }
};

// Runs each route twice, as a member and with no session, and only afterwards looks at the stored
// lessons. One final check therefore covers the side effects of all the routes.
TEST_F(LessonAdminTest, EveryRouteSendsAnonymousToSignInAndMembersHomeWithoutActing) {
    auto lesson = lessonWith("Kept", 1);
    struct Route {
        // Keeps the handler as a member pointer beside its method and target, so one loop can call
        // them all.
        std::string method, target;
        test::HandlerMethod handler;
    };
    auto path = "/lessons/" + id(lesson);
    std::vector<Route> routes{
        {"GET", "/admin/lessons", &Handlers::HandleAdminLessons},
        {"GET", "/lessons/new", &Handlers::HandleLessonNewPage},
        {"POST", "/lessons", &Handlers::HandleLessonCreate},
        {"GET", path + "/edit", &Handlers::HandleLessonEditPage},
        {"PATCH", path, &Handlers::HandleLessonUpdate},
        {"DELETE", path, &Handlers::HandleLessonDelete},
        {"POST", path + "/duplicate", &Handlers::HandleLessonDuplicate},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.method + " " + r.target);
        // The body would rename and publish the lesson if a write got through, which the checks
        // after the loop would notice.
        Call member(r.method, r.target, "title=Taken&isPublic=true&isPublished=true");
        send(member, r.handler, member_, id(lesson));
        EXPECT_EQ(member.res.status, 303);
        EXPECT_EQ(member.location(), "/");

        // Anonymous requests: the handler's own gate (GETs pass the CSRF check).
        Call anonymous(r.method, r.target);
        // This request doesn't go through send, so the path id must be set by hand before the
        // handler is called.
        anonymous.req.setPathValue("id", id(lesson));
        serve(
            anonymous, [&](http::Request& req, http::Response& res) { (h_.get()->*r.handler)(req, res); }, false);
        EXPECT_EQ(anonymous.res.status, 303);
        EXPECT_EQ(anonymous.location(), "/login?next=" + platform::queryEscape(r.target));
    }
    auto all = lessons_->List({.authenticated = true, .admin = true}, "");
    ASSERT_TRUE(all);
    // Exactly one lesson rules out three routes at once: a create or duplicate would leave two, a
    // delete none. The title and flag below rule out the update.
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].Title, "Kept");
    EXPECT_FALSE((*all)[0].IsPublic);
}

TEST_F(LessonAdminTest, CreatingRedirectsToTheEditorOfAPrivateDraft) {
    // The second round creates a lesson with an empty title. The form marks the field as required,
    // but that binds only the browser; the handler accepts the empty value.
    for (std::string title : {"Fractions", ""}) {
        // In form encoding "+" is a space and "%26" an ampersand, so the stored prolog reads "Half
        // & half".
        Call call("POST", "/lessons", "title=" + title + "&prolog=Half+%26+half");
        send(call, &Handlers::HandleLessonCreate, admin_);
        ASSERT_EQ(call.res.status, 303) << call.text();
        std::smatch m;
        // The location needs a named variable: the match results point into this string and are
        // read after the match. The whole string must match, so an absolute address or a trailing
        // query would fail.
        auto location = call.location();
        ASSERT_TRUE(std::regex_match(location, m, std::regex(R"(/lessons/(\d+)/edit)"))) << location;
        auto lesson = stored(std::stoll(m[1]));
        EXPECT_EQ(lesson.Title, title);
        EXPECT_EQ(lesson.Prolog, "Half & half");
        EXPECT_FALSE(lesson.IsPublic);
        EXPECT_FALSE(lesson.IsPublished);
        EXPECT_TRUE(lesson.ChapterOrder.empty());
        EXPECT_EQ(lesson.LastEditedBy, "admin-1");
    }
}

// The form posts without htmx attributes, so it has to carry the token as a hidden field.
TEST_F(LessonAdminTest, NewLessonPageIsAPlainFormCarryingTheToken) {
    Call call("GET", "/lessons/new");
    send(call, &Handlers::HandleLessonNewPage, admin_);
    ASSERT_EQ(call.res.status, 200);
    auto page = call.text();
    EXPECT_TRUE(contains(page, "<title>New lesson · Tamsel</title>"));
    EXPECT_TRUE(contains(page, R"(<form method="post" action="/lessons">)"));
    // The expected token is computed from the same session value the request was sent with.
    EXPECT_TRUE(contains(page, R"(<input type="hidden" name="csrf_token" value=")" + h_->CSRFToken(admin_) + "\">"));
    EXPECT_TRUE(contains(page, R"(<input type="text" name="title" required>)"));
    EXPECT_TRUE(contains(page, R"(<textarea name="prolog" rows="3"></textarea>)"));
    EXPECT_TRUE(contains(page, R"(<button type="submit" class="btn primary">Create lesson</button>)"));
    EXPECT_TRUE(contains(page, R"(<a href="/admin/lessons" class="btn secondary">Back to lessons</a>)"));
    EXPECT_TRUE(contains(page, R"(<a href="/admin/lessons" class="current">Admin</a>)"));
}

TEST_F(LessonAdminTest, LessonTableListsEveryLessonNewestFirstWithItsActions) {
    // The empty table has to be checked before the first lesson is created below.
    Call empty("GET", "/admin/lessons");
    send(empty, &Handlers::HandleAdminLessons, admin_);
    EXPECT_TRUE(contains(empty.text(), "No lessons yet."));
    EXPECT_FALSE(contains(empty.text(), "<table"));

    auto older = lessonWith("Old & <b>bold</b>", 0);
    auto draft = lessonWith("Draft", 0);
    services::LessonPatch tagged;
    // Given in reverse alphabetical order, so that the sorted tags in the page can't come from
    // insertion order.
    tagged.Tags = std::vector<std::string>{"zeta", "alpha"};
    tagged.IsPublic = true;
    tagged.IsPublished = true;
    // Editing the older lesson after the draft exists makes it the last one changed. It must still
    // be listed below the draft, so the order doesn't follow the last edit.
    ASSERT_TRUE(lessons_->Update(older, "admin-1", tagged));

    Call call("GET", "/admin/lessons");
    send(call, &Handlers::HandleAdminLessons, admin_);
    ASSERT_EQ(call.res.status, 200);
    auto page = call.text();
    // The offset of each edit link stands for the position of its row; a smaller offset means
    // higher in the table.
    auto draftRow = page.find("/lessons/" + id(draft) + "/edit");
    auto olderRow = page.find("/lessons/" + id(older) + "/edit");
    ASSERT_NE(draftRow, std::string::npos);
    ASSERT_NE(olderRow, std::string::npos);
    EXPECT_LT(draftRow, olderRow);
    EXPECT_TRUE(contains(page, "<th>Title</th><th>Status</th><th>Tags</th><th></th>"));
    // Markup in a title must show as text, so both the ampersand and the angle brackets are
    // expected as entities.
    EXPECT_TRUE(contains(page, R"(class="link">Old &amp; &lt;b&gt;bold&lt;/b&gt;</a>)"));
    EXPECT_TRUE(
        contains(page, R"(<div class="tags"><span class="tag">alpha</span><span class="tag">zeta</span></div>)"));
    EXPECT_TRUE(contains(page, R"(<div class="tags"></div>)"));  // the draft has no tags
    // Matches the marker's title attribute together with its symbol; the text "Draft" alone would
    // also be found as the lesson's title.
    EXPECT_TRUE(contains(page, R"(title="Draft">✎</span>)"));
    auto p = "/lessons/" + id(older);
    EXPECT_TRUE(contains(
        page,
        R"(<button class="btn" hx-post=")" + p +
            R"(/duplicate" hx-confirm="Duplicate this lesson as a new draft? Attachments are not copied.">Duplicate</button>)"));
    // The delete button targets its own table row and swaps it out, so the answer to the DELETE
    // request has to be one that htmx will swap in.
    EXPECT_TRUE(contains(
        page,
        R"(<button class="btn destructive" hx-delete=")" + p +
            R"(" hx-confirm="Delete this lesson? This also deletes its chapters, images, and everyone&#39;s progress." hx-target="closest tr" hx-swap="outerHTML swap:200ms">Delete</button>)"));
    for (auto link : {R"(<a href="/admin/maintenance" class="btn secondary">Maintenance</a>)",
                      R"(<a href="/admin/mirror" class="btn secondary">Mirror lessons</a>)",
                      R"(<a href="/lessons/new" class="btn primary">New lesson</a>)"})
        EXPECT_TRUE(contains(page, link)) << link;
}

TEST_F(LessonAdminTest, EditPageOpensOnTheChaptersTabWithTheFirstChapterActive) {
    // Receives the chapter ids from lessonWith, so ids[0] below names the chapter expected to be
    // open.
    std::vector<std::int64_t> ids;
    // A second lesson is needed so that the move panel has a target to offer.
    auto other = lessonWith("Other", 0);
    auto lesson = lessonWith("Tom & \"Jerry\"", 2, &ids);
    Call call("GET", "/lessons/" + id(lesson) + "/edit");
    send(call, &Handlers::HandleLessonEditPage, admin_, id(lesson));
    ASSERT_EQ(call.res.status, 200) << call.text();
    auto page = call.text();
    EXPECT_TRUE(contains(page, "<title>Edit Tom &amp; &#34;Jerry&#34; · Tamsel</title>"));
    EXPECT_TRUE(contains(page, "<h1>Tom &amp; &#34;Jerry&#34;</h1>"));
    // The adjacent literals join into one string, which fixes the order of the five tabs and
    // allows nothing between them. Only the first radio button is checked.
    EXPECT_TRUE(contains(
        page,
        R"(<input type="radio" name="pagetab" id="ptab-chapters" checked><label for="ptab-chapters">Chapters</label>)"
        R"(<input type="radio" name="pagetab" id="ptab-settings"><label for="ptab-settings">Settings</label>)"
        R"(<input type="radio" name="pagetab" id="ptab-move"><label for="ptab-move">Move / Copy</label>)"
        R"(<input type="radio" name="pagetab" id="ptab-vouchers"><label for="ptab-vouchers">Vouchers</label>)"
        R"(<input type="radio" name="pagetab" id="ptab-attachments"><label for="ptab-attachments">Attachments</label>)"));
    EXPECT_EQ(count(page, "chapter-row active"), 1);
    // The active row and the editor form are both tied to ids[0], so the sidebar highlight and the
    // opened chapter can't drift apart.
    EXPECT_TRUE(contains(page, R"(<a href="#" class="chapter-row active" hx-get="/lessons/)" + id(lesson) +
                                   "/chapters/" + id(ids[0]) + "/edit\""));
    EXPECT_TRUE(contains(page, R"(<form id="chapter-form" method="post" autocomplete="off" hx-post="/lessons/)" +
                                   id(lesson) + "/chapters/" + id(ids[0])));
    EXPECT_TRUE(contains(page, R"(<form id="lesson-settings" method="post" autocomplete="off" hx-patch="/lessons/)" +
                                   id(lesson) + "\""));
    for (auto [panel, inside] : std::vector<std::pair<std::string, std::string>>{
             {"chapters", R"(<div id="chapter-editor")"},
             {"settings", R"(<div class="window"><form id="lesson-settings")"},
             {"move", R"(<div id="move-chapter-section" class="window">)"},
             {"vouchers", R"(id="voucher-section")"},
             {"attachments", R"(id="attachment-section")"},
         }) {
        auto at = page.find(R"(<div class="page-tab-panel )" + panel + "\">");
        ASSERT_NE(at, std::string::npos) << panel;
        // The first match after the panel's opening tag must also be the first in the whole page,
        // so the content doesn't appear earlier, in another panel.
        EXPECT_EQ(page.find(inside, at), page.find(inside)) << panel;
        // Being within 120 characters shows that the content starts the panel. If it is missing,
        // both searches return npos and the check above passes, but npos minus the offset is huge
        // and fails here.
        EXPECT_LT(page.find(inside, at) - at, 120u) << panel;
    }
    // The move panel offers the other lessons, never this one.
    auto from = page.find(R"(id="move-target-id")");
    ASSERT_NE(from, std::string::npos);
    // Cuts the text from the target field to the end of its select, so options elsewhere in the
    // page can't affect the two checks.
    auto targets = page.substr(from, page.find("</select>", from) - from);
    EXPECT_TRUE(contains(targets, R"(<option value=")" + id(other) + "\">Other</option>"));
    EXPECT_FALSE(contains(targets, R"(<option value=")" + id(lesson) + "\">"));
    // Deferred scripts run in document order, so the order is part of what is checked: the editor
    // library comes before its markdown mode and before the script that starts it.
    EXPECT_TRUE(contains(page, R"(<script src="/static/js/ace/ace.js" defer></script>)"
                               R"(<script src="/static/js/ace/mode-markdown.js" defer></script>)"
                               R"(<script src="/static/js/editor-ace-init.js" defer></script>)"
                               R"(<script src="/static/js/editor-image-drop.js" defer></script>)"
                               R"(<script src="/static/js/editor-autosave.js" defer></script>)"
                               R"(<script src="/static/js/copy-link.js" defer></script>)"));
}

// Swaps find their target by id, so a repeated id could put a save's answer in the wrong place.
TEST_F(LessonAdminTest, EditPageIdsAreUniqueAndEachFormTargetsTheStatusBesideIt) {
    auto lesson = lessonWith("Ids", 2);
    Call call("GET", "/lessons/" + id(lesson) + "/edit");
    send(call, &Handlers::HandleLessonEditPage, admin_, id(lesson));
    ASSERT_EQ(call.res.status, 200);
    auto page = call.text();

    std::map<std::string, int> ids;
    // The leading whitespace keeps attributes that merely end in "id", such as data-id, from being
    // counted. The custom raw string delimiter is needed because the pattern itself contains a
    // parenthesis followed by a quote.
    static const std::regex idAttr(R"re(\sid="([^"]*)")re");
    // The map creates a missing entry with zero, so the first sighting of an id counts as one.
    for (std::sregex_iterator it(page.begin(), page.end(), idAttr), end; it != end; ++it) ids[(*it)[1]]++;
    for (const auto& [name, n] : ids) EXPECT_EQ(n, 1) << "id " << name;

    for (std::string form : {"chapter-form", "lesson-settings"}) {
        SCOPED_TRACE(form);
        auto start = page.find(R"(<form id=")" + form + "\"");
        ASSERT_NE(start, std::string::npos);
        auto end = page.find("</form>", start);
        // HTML forms can't nest, so the first closing tag after the start ends this form. The
        // slice is kept in a variable because the match results refer to it.
        auto markup = page.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(markup, m, std::regex(R"re(hx-target="#([^"]+)")re")));
        // The id taken from hx-target must belong to a span inside the same slice, so each form
        // reports its status within itself.
        EXPECT_TRUE(contains(markup, R"(<span id=")" + m[1].str() + "\"")) << m[1];
    }
}

TEST_F(LessonAdminTest, EditPageOfALessonWithoutChaptersShowsThePlaceholder) {
    auto lesson = lessonWith("Empty", 0);
    Call call("GET", "/lessons/" + id(lesson) + "/edit");
    send(call, &Handlers::HandleLessonEditPage, admin_, id(lesson));
    ASSERT_EQ(call.res.status, 200);
    EXPECT_TRUE(contains(call.text(), "No chapters yet — add one from the sidebar to get started."));
    // Not even the name of the chapter form may appear, so no editor for a nonexistent chapter is
    // rendered behind the placeholder.
    EXPECT_FALSE(contains(call.text(), "chapter-form"));
    // The move panel keeps its section even without chapters and explains the situation in its
    // text.
    EXPECT_TRUE(
        contains(call.text(), R"(<div class="page-tab-panel move"><div id="move-chapter-section" class="window">)"));
    EXPECT_TRUE(contains(call.text(), "This lesson has no chapters to move or copy."));
}

TEST_F(LessonAdminTest, LessonPagesAnswerNotFoundForBadOrMissingIds) {
    // Covers text, digits followed by a letter, a blank and a well-formed number with no lesson
    // behind it. All of them get the same answer.
    for (std::string bad : {"abc", "12a", "", "99999"}) {
        for (auto handler :
             {&Handlers::HandleLessonEditPage, &Handlers::HandleLessonUpdate, &Handlers::HandleLessonDuplicate}) {
            // This form has no version, which for an existing lesson would be refused with 409.
            // The 404 shows that the missing lesson is reported first.
            Call call("PATCH", "/lessons/x", settings("T"));
            // The empty entry is sent as a single space, so what the handler sees is a blank id.
            send(call, handler, admin_, bad.empty() ? std::string_view(" ") : std::string_view(bad));
            EXPECT_EQ(call.res.status, 404) << bad;
            EXPECT_EQ(call.text(), "404 page not found\n");
        }
    }
}

TEST_F(LessonAdminTest, SettingsSaveAnswersTheStatusOnlyWhenSomethingChanged) {
    auto lesson = lessonWith("Algebra", 0);
    auto first = patch(lesson, settings("Algebra+I", "maths,art"));
    ASSERT_EQ(first.res.status, 200) << first.text();
    EXPECT_EQ(first.res.headers.value("Content-Type"), "text/html; charset=utf-8");
    // The status with its notice, and the new version for the form's field.
    const std::regex saved(R"(<span id="lesson-save-status"></span> <div id="toast-region" hx-swap-oob="beforeend">)"
                           R"(<div class="toast info">.*Saved at \d\d:\d\d:\d\d</div></div>)"
                           R"(<input type="hidden" id="lesson-settings-version" name="version" value=")" +
                           services::lessonSettingsVersion(stored(lesson)) + R"(" hx-swap-oob="true">)");
    EXPECT_TRUE(std::regex_match(first.text(), saved)) << first.text();

    struct Case {
        std::string name, form;
    };
    // Both forms mean what is already stored. In the second, the tags come in another order and
    // with a space after the comma, and neither counts as a change.
    for (const auto& c : std::vector<Case>{
             {"same values", settings("Algebra+I", "maths,art")},
             {"tags reordered", settings("Algebra+I", "art,+maths")},
         }) {
        auto again = patch(lesson, c.form);
        // A 204 answer makes htmx swap nothing, so the status on the page stays as it was.
        EXPECT_EQ(again.res.status, 204) << c.name;
        EXPECT_EQ(again.text(), "") << c.name;
    }
    EXPECT_EQ(stored(lesson).Title, "Algebra I");
}

TEST_F(LessonAdminTest, SettingsFromAnOlderVersionAreRefusedAndWriteNothing) {
    auto lesson = lessonWith("Two tabs", 0);
    // Taken before the first save. That save still accepts it and in doing so makes it out of date
    // for the later ones.
    auto loaded = services::lessonSettingsVersion(stored(lesson));
    ASSERT_EQ(patchExactly(lesson, "version=" + loaded + "&" + settings("Newer", "new")).res.status, 200);
    // Chapters added on the same page move the lesson's edit stamp, not the
    // version of its settings.
    ASSERT_TRUE(chapters_->Create(lesson, "admin-1", "Added", ""));
    // Used for the last save of the test, which succeeds only if the refused saves in between
    // changed nothing the version depends on.
    auto current = services::lessonSettingsVersion(stored(lesson));

    // An empty version is treated like an old one, so a form can't get past the check by leaving
    // the value blank.
    for (std::string version : {loaded, std::string("")}) {
        SCOPED_TRACE(version);
        auto call = patchExactly(lesson, "version=" + version + "&" + settings("Older", "old"));
        EXPECT_EQ(call.res.status, 409);
        // The normal swap is switched off here, so the status span has to carry its own
        // out-of-band mark to be replaced.
        EXPECT_EQ(call.res.headers.value("HX-Reswap"), "none");
        EXPECT_TRUE(call.text().starts_with(R"(<span id="lesson-save-status" hx-swap-oob="true">Changed elsewhere, )"))
            << call.text();
        EXPECT_TRUE(contains(call.text(), R"(<div class="toast warning">)"));
        EXPECT_TRUE(contains(call.text(), "These lesson settings were changed elsewhere")) << call.text();
    }
    EXPECT_EQ(patchExactly(lesson, settings("Older", "old")).res.status, 409);  // no version at all
    auto l = stored(lesson);
    EXPECT_EQ(l.Title, "Newer");
    EXPECT_EQ(l.Tags, std::vector<std::string>{"new"});

    // The same kind of request succeeds once it carries the current version, so the refusals above
    // were due to the version alone.
    EXPECT_EQ(patchExactly(lesson, "version=" + current + "&" + settings("Newest", "new")).res.status, 200);
    EXPECT_EQ(stored(lesson).Title, "Newest");
}

// A ticked box sends "true" followed by the hidden field's "false"; an unticked one sends only the
// "false". Reading the first value tells the two apart.
TEST_F(LessonAdminTest, CheckboxFlagIsTrueOnlyWhenItsFirstValueIsExactlyTrue) {
    auto lesson = lessonWith("Flags", 0);
    struct Case {
        std::string flags;
        bool isPublic, isPublished;
    };
    // The cases share one lesson, so each starts from the flags the previous one left. "True" and
    // "1" don't count as true, and a "true" in second place is ignored.
    for (const auto& c : std::vector<Case>{
             {"isPublic=true&isPublic=false&isPublished=false", true, false},
             {"isPublic=false&isPublished=true&isPublished=false", false, true},
             {"isPublic=True&isPublic=false&isPublished=1", false, false},
             {"isPublic=false&isPublic=true", false, false},
             {"isPublished=true&isPublished=false", false, true},  // a missing flag reads false
         }) {
        auto call = patch(lesson, settings("Flags", "", c.flags));
        // Either status is fine. The third case leaves both flags false and the fourth asks for
        // the same, so that save changes nothing and gets 204.
        EXPECT_TRUE(call.res.status == 200 || call.res.status == 204) << call.text();
        auto l = stored(lesson);
        EXPECT_EQ(l.IsPublic, c.isPublic) << c.flags;
        EXPECT_EQ(l.IsPublished, c.isPublished) << c.flags;
    }
}

TEST_F(LessonAdminTest, TagsFieldIsSplitTrimmedAndAnEmptyFieldRemovesEveryTag) {
    // Splitting drops blank parts but keeps order and repeats, so "maths" comes back twice.
    EXPECT_EQ(splitTags(" maths , , art,maths"), (std::vector<std::string>{"maths", "art", "maths"}));
    EXPECT_EQ(splitTags(""), std::vector<std::string>{});
    EXPECT_EQ(splitTags(" , ,"), std::vector<std::string>{});

    auto lesson = lessonWith("Tagged", 0);
    // The field decodes to " physics , ,chemistry,": two tags remain after trimming and dropping
    // blanks, and they are read back in alphabetical order.
    ASSERT_EQ(patch(lesson, settings("Tagged", "+physics+,+,chemistry,")).res.status, 200);
    EXPECT_EQ(stored(lesson).Tags, (std::vector<std::string>{"chemistry", "physics"}));
    // The field is present but empty, which clears the tags; a form without the field would leave
    // them alone.
    ASSERT_EQ(patch(lesson, settings("Tagged", "")).res.status, 200);
    EXPECT_TRUE(stored(lesson).Tags.empty());
}

TEST_F(LessonAdminTest, SettingsRequestWithoutATextFieldKeepsTheStoredValue) {
    auto lesson = lessonWith("Kept title", 0);
    // Gives each text field a value that can be lost, as an empty prolog or tag list would look
    // the same whether kept or cleared.
    services::LessonPatch seed;
    seed.Prolog = "Kept prolog";
    seed.Tags = std::vector<std::string>{"kept"};
    ASSERT_TRUE(lessons_->Update(lesson, "admin-1", seed));

    // Only the flags are sent. The change to isPublic makes this a real save with status 200, so
    // the fields are kept through an actual write.
    auto call = patch(lesson, "isPublic=true&isPublished=false");
    EXPECT_EQ(call.res.status, 200);
    auto l = stored(lesson);
    EXPECT_EQ(l.Title, "Kept title");
    EXPECT_EQ(l.Prolog, "Kept prolog");
    EXPECT_EQ(l.Tags, std::vector<std::string>{"kept"});
    EXPECT_TRUE(l.IsPublic);
}

TEST_F(LessonAdminTest, SettingsFormShowsTheStoredValuesEscaped) {
    // Built in memory and never stored: the fragment renders from the struct alone. The flags
    // differ so that a mix-up between the two checkboxes would show.
    services::Lesson lesson{.ID = 7,
                            .Title = "A \"quoted\" <title>",
                            .Prolog = "\nStarts with a blank line & <more>",
                            .IsPublic = false,
                            .IsPublished = true,
                            .Tags = {"art", "maths"}};
    auto html = test::renderToString([&](html::Writer& w) { LessonSettingsFragment(w, lesson); });
    // The version is a field inside the form, so every autosave sends it along. The reload
    // attributes fetch the edit page and pick out only this form.
    EXPECT_TRUE(contains(html, R"(<form id="lesson-settings" method="post" autocomplete="off" hx-patch="/lessons/7" )"
                               R"(hx-target="#lesson-save-status" hx-swap="outerHTML" )"
                               R"(hx-trigger="keyup changed delay:1s, change, submit" data-autosave="" )"
                               R"(data-reload-get="/lessons/7/edit" data-reload-target="#lesson-settings" )"
                               R"(data-reload-swap="outerHTML" data-reload-select="#lesson-settings">)"
                               R"(<input type="hidden" id="lesson-settings-version" name="version" value=")" +
                                   services::lessonSettingsVersion(lesson) + R"(">)"))
        << html;
    EXPECT_TRUE(contains(html, R"(<h1>Lesson settings</h1><span id="lesson-save-status"></span> </div>)"));
    EXPECT_TRUE(contains(html, R"(<input type="text" name="title" value="A &#34;quoted&#34; &lt;title&gt;">)"));
    // The parser drops one line break after the opening tag; the doubled one keeps the prolog's own.
    EXPECT_TRUE(contains(
        html, "<textarea name=\"prolog\" rows=\"3\">\n\nStarts with a blank line &amp; &lt;more&gt;</textarea>"));
    EXPECT_TRUE(
        contains(html, R"(<label>Tags (comma-separated) <input type="text" name="tags" value="art, maths"></label>)"));
    // The hidden "false" must come after the checkbox, because the handler takes the first value;
    // in the reverse order a ticked box would read as false.
    EXPECT_TRUE(contains(
        html,
        R"(<input type="checkbox" name="isPublic" value="true"><input type="hidden" name="isPublic" value="false"> Public</label>)"));
    EXPECT_TRUE(contains(
        html,
        R"(<input type="checkbox" name="isPublished" value="true" checked><input type="hidden" name="isPublished" value="false"> Published</label>)"));
}

TEST_F(LessonAdminTest, SavingADeletedLessonAnswersNotFound) {
    auto lesson = lessonWith("Gone", 0);
    ASSERT_TRUE(lessons_->Delete(lesson, "admin-1"));
    // The lesson can no longer be read, so patch sends no version. The answer is still 404 rather
    // than 409.
    auto call = patch(lesson, settings("Gone"));
    EXPECT_EQ(call.res.status, 404);
    EXPECT_EQ(call.text(), "404 page not found\n");
}

TEST_F(LessonAdminTest, DeletingAnswersAnEmptyOkAlsoForAnIdThatDoesNotExist) {
    auto lesson = lessonWith("Doomed", 2);
    // The first round deletes the real lesson, the second an id beyond it that was never created.
    // The caller can't tell them apart.
    for (auto target : {lesson, lesson + 1000}) {
        Call call("DELETE", "/lessons/" + id(target));
        send(call, &Handlers::HandleLessonDelete, admin_, id(target));
        // The status is 200 with an empty body because htmx ignores a 204 for swapping, and the
        // lesson table needs the swap to remove the row.
        EXPECT_EQ(call.res.status, 200);
        EXPECT_EQ(call.text(), "");
    }
    auto gone = lessons_->Get(lesson, {.authenticated = true, .admin = true});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(is(gone.error(), services::ErrNotFound));
}

TEST_F(LessonAdminTest, DuplicatingSendsTheBrowserToTheCopysEditor) {
    auto lesson = lessonWith("Original", 2);
    Call call("POST", "/lessons/" + id(lesson) + "/duplicate");
    send(call, &Handlers::HandleLessonDuplicate, admin_, id(lesson));
    ASSERT_EQ(call.res.status, 200) << call.text();
    EXPECT_EQ(call.text(), "");
    auto all = lessons_->List({.authenticated = true, .admin = true}, "");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    // Picks whichever entry isn't the original, so the test doesn't depend on the list's order.
    const auto& copy = (*all)[0].ID == lesson ? (*all)[1] : (*all)[0];
    EXPECT_EQ(copy.Title, "Original (copy)");
    // The redirect travels in a header on a 200 answer. htmx reads it and moves the whole page,
    // whereas the browser would follow a 303 inside the background request.
    EXPECT_EQ(call.res.headers.value("HX-Redirect"), "/lessons/" + id(copy.ID) + "/edit");
    // Both chapters must exist under the new lesson's own id.
    EXPECT_EQ(chapterIDs(copy.ID).size(), 2u);

    Call missing("POST", "/lessons/424242/duplicate");
    send(missing, &Handlers::HandleLessonDuplicate, admin_, "424242");
    EXPECT_EQ(missing.res.status, 404);
    // A failed copy must not send the browser anywhere, so the header has to be absent.
    EXPECT_FALSE(missing.res.headers.has("HX-Redirect"));
}

}  // namespace
}  // namespace tamsel::web
