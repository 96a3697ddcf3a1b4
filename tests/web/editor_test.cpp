/*
 * Tests the lesson editor's chapter requests by calling handlers through the fixture and checking
 * both the answer and what the chapter and image stores hold afterwards. request(), autosave() and
 * upload() build a call and send it as the administrator; rows(), activeRow() and formChapter()
 * read chapter ids back out of the HTML. Saves are guarded by a version worked out from the stored
 * chapter, so an autosave that is meant to succeed needs the version of what is stored at that
 * moment. Some tests render the sidebar or the form directly, without a handler.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "admin_fixture.hpp"
#include "platform/strings.hpp"
#include "services/edit_version.hpp"
#include "services/upload_limits.hpp"
#include "web/editor.hpp"

namespace tamsel::web {
namespace {

using test::Call;
using test::contains;
using test::count;

// The eight signature bytes of a PNG and 64 bytes of filler, 72 in all. It is no picture that
// could be decoded, yet the upload accepts it; plain text named a.png is refused further down, so
// the content counts and not the file name.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'x');
// multipart() does not look for this text in the data, so no part may contain it: a reader would
// take it for the end of that part.
constexpr std::string_view kBoundary = "tamsel-test-boundary";

struct Part {
    std::string name;
    std::string data;
    std::string filename{};  // empty for a plain field
};

// Follows the multipart/form-data layout: each part opens with two hyphens and the boundary, a
// blank line separates its headers from its data, and the closing boundary has two more hyphens
// behind it. Names are written unescaped, so they must hold no quotes or line breaks. An empty
// list gives just the closing line.
std::string multipart(const std::vector<Part>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
        out += "\r\n\r\n" + p.data + "\r\n";
    }
    return out + "--" + std::string(kBoundary) + "--\r\n";
}

// Holds what the chapter tests share: builders for requests, readers for stored chapters and
// parsers for answers. The parsers are regular expressions that rely on the order of attributes,
// so a change to the markup of the rows or the form has to be followed here.
class EditorTest : public test::AdminWebTest {
protected:
    // Sends `method` for the lesson (and chapter) as the administrator.
    Call request(test::HandlerMethod handler, std::string_view verb, std::int64_t lessonID, std::int64_t chapterID,
                 std::string_view suffix = "", std::string form = "") {
        // A chapterID of 0 stands for none: the target then has no chapter id and the handler gets
        // an empty one. Lesson 3, chapter 12 and the suffix /edit give
        // /lessons/3/chapters/12/edit.
        std::string target = "/lessons/" + id(lessonID) + "/chapters";
        if (chapterID) target += "/" + id(chapterID);
        Call call(verb, target + std::string(suffix), std::move(form));
        send(call, handler, admin_, id(lessonID), chapterID ? id(chapterID) : "");
        return call;
    }

    Call upload(std::int64_t lessonID, std::int64_t chapterID, const std::string& body, bool json,
                bool declaredLength = true) {
        Call call("POST", "/lessons/" + id(lessonID) + "/chapters/" + id(chapterID) + "/images", body);
        call.header("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
        // Accept decides the shape of a successful answer: with this header it is the image's id
        // and path as JSON, without it the editor form again.
        if (json) call.header("Accept", "application/json, text/plain");
        // -1 stands for a length that is not declared, so an oversized body can only be noticed
        // while it is being read.
        if (!declaredLength) call.req.contentLength = -1;
        send(call, &Handlers::HandleChapterImageUpload, admin_, id(lessonID), id(chapterID),
             services::kImageRequestBytes);
        return call;
    }

    // Looks through the list of the given lesson, so a chapter that belongs to another lesson
    // counts as missing too.
    services::Chapter storedChapter(std::int64_t lessonID, std::int64_t chapterID) const {
        auto chapters = chapters_->ListByLesson(lessonID);
        EXPECT_TRUE(chapters);
        for (const auto& c : *chapters)
            if (c.ID == chapterID) return c;
        // Marks the test as failed without stopping it, which is why an empty chapter is still
        // returned.
        ADD_FAILURE() << "no chapter " << chapterID;
        return {};
    }

    // The version the chapter's form would be loaded with now.
    std::string version(std::int64_t lessonID, std::int64_t chapterID) const {
        // Worked out afresh on each call. A test that wants an outdated version has to keep the
        // string it got before the save.
        return services::chapterVersion(storedChapter(lessonID, chapterID));
    }
    // The form is sent as it stands, so its values must already be URL-encoded. No version is
    // added, which lets a test leave it out to see the save refused.
    Call autosave(std::int64_t lessonID, std::int64_t chapterID, const std::string& form) {
        return request(&Handlers::HandleChapterAutosave, "POST", lessonID, chapterID, "", form);
    }

    // The chapter ids of the sidebar rows of an answer, in order, and the active one.
    static std::vector<std::int64_t> rows(const std::string& html) {
        std::vector<std::int64_t> ids;
        // The optional group takes in the active row as well. The id comes from the row's own edit
        // address, so the move and delete buttons inside a row add no further matches.
        static const std::regex row(R"re(class="chapter-row(?: active)?" hx-get="/lessons/\d+/chapters/(\d+)/edit")re");
        for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it)
            ids.push_back(std::stoll((*it)[1]));
        return ids;
    }
    // Gives 0 when no row is active, in line with request(), where 0 means no chapter.
    static std::int64_t activeRow(const std::string& html) {
        std::smatch m;
        static const std::regex active(R"re(class="chapter-row active" hx-get="/lessons/\d+/chapters/(\d+)/edit")re");
        return std::regex_search(html, m, active) ? std::stoll(m[1]) : 0;
    }
    static std::int64_t formChapter(const std::string& html) {
        std::smatch m;
        // The [^>]* part keeps the match inside the form's opening tag, so the address of a
        // control further in, such as the preview or the upload, is not taken for the form's own.
        // Without a form the result is 0.
        static const std::regex form(R"re(<form id="chapter-form"[^>]* hx-post="/lessons/\d+/chapters/(\d+)")re");
        return std::regex_search(html, m, form) ? std::stoll(m[1]) : 0;
    }
};

TEST_F(EditorTest, EveryRouteSendsMembersHomeWithoutActing) {
    std::vector<std::int64_t> ids;
    auto lesson = lessonWith("Kept", 2, &ids);
    struct Route {
        std::string verb, suffix;
        test::HandlerMethod handler;
        bool chapter;
    };
    for (const auto& r : std::vector<Route>{
             {"POST", "", &Handlers::HandleChapterCreate, false},
             {"GET", "/edit", &Handlers::HandleChapterEditFragment, true},
             {"POST", "", &Handlers::HandleChapterAutosave, true},
             {"DELETE", "", &Handlers::HandleChapterDelete, true},
             {"POST", "/move", &Handlers::HandleChapterMove, true},
             {"POST", "/preview", &Handlers::HandleChapterPreview, true},
             {"POST", "/images", &Handlers::HandleChapterImageUpload, true},
         }) {
        SCOPED_TRACE(r.verb + " " + r.suffix);
        // One form serves all routes: with a title, a body and a direction in it, a handler that
        // did go ahead would find fields to work with, and would show either in its answer or in
        // the chapters checked after the loop.
        Call call(r.verb, "/lessons/" + id(lesson) + "/chapters" + r.suffix, "title=Taken&body=Taken&direction=down");
        send(call, r.handler, member_, id(lesson), r.chapter ? id(ids[0]) : "");
        EXPECT_EQ(call.res.status, 303);
        EXPECT_EQ(call.location(), "/");
        EXPECT_EQ(call.text(), "");
    }
    EXPECT_EQ(chapterIDs(lesson), ids);
    EXPECT_EQ(storedChapter(lesson, ids[0]).Body, "body 1");
}

TEST_F(EditorTest, AddingAChapterAnswersTheSplitWithTheNewChapterLastAndActive) {
    std::vector<std::int64_t> ids;
    lessonWith("Elsewhere", 0);
    auto lesson = lessonWith("Three", 3, &ids);
    // The title decodes to New inside a pair of b tags, which the sidebar has to show as text.
    auto call = request(&Handlers::HandleChapterCreate, "POST", lesson, 0, "", "title=%3Cb%3ENew%3C%2Fb%3E");
    ASSERT_EQ(call.res.status, 200) << call.text();
    auto html = call.text();
    // Read from the store after the call, so the rows are compared with the saved order. It is
    // also how the test learns the id of the new chapter, which comes last.
    auto order = chapterIDs(lesson);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(rows(html), order);
    EXPECT_EQ(activeRow(html), order.back());
    EXPECT_EQ(formChapter(html), order.back());
    EXPECT_TRUE(html.starts_with(R"(<div id="chapter-editor" class="split windows"><div class="sidebar">)"));
    EXPECT_TRUE(contains(html, R"(<span class="chapter-row-title">&lt;b&gt;New&lt;/b&gt;</span>)"));
    EXPECT_TRUE(contains(
        html,
        R"~(<textarea id="chapter-body-source" name="body" aria-label="Chapter body (Markdown)" tabindex="-1" class="visually-hidden"></textarea>)~"));
    EXPECT_EQ(storedChapter(lesson, order.back()).Body, "");
    // The move/copy panel follows the split out of band, listing all four.
    auto panel = html.find(R"(<div id="move-chapter-section" class="window" hx-swap-oob="true">)");
    ASSERT_NE(panel, std::string::npos);
    EXPECT_GT(panel, html.find("chapter-editor"));
    // Cuts the panel down to its first select, so a chapter counts as listed only if that list
    // offers it.
    auto options = html.substr(panel, html.find("</select>", panel) - panel);
    for (auto c : order) EXPECT_TRUE(contains(options, "<option value=\"" + id(c) + "\">")) << c;

    auto missing = request(&Handlers::HandleChapterCreate, "POST", lesson + 100, 0, "", "title=x");
    EXPECT_EQ(missing.res.status, 404);
    EXPECT_EQ(missing.text(), "404 page not found\n");
}

TEST_F(EditorTest, SidebarRowsCarryTheirMoveAndDeleteRequests) {
    services::Chapter c{.ID = 12, .LessonID = 3, .Title = "Intro"};
    std::vector<services::Chapter> chapters{c};
    // Rendered directly, so the ids are fixed and the markup can be spelt out. With 0 as the
    // active chapter no row is marked, and the move buttons post the row's own id, 12, as active.
    // The quotes in hx-vals are escaped because its JSON sits inside a double-quoted attribute.
    auto html = test::renderToString([&](html::Writer& w) { ChapterSidebar(w, 3, chapters, 0); });
    EXPECT_TRUE(contains(html, R"(<div class="sidebar"><div class="lesson-title window-title">Chapters</div>)"));
    EXPECT_TRUE(contains(
        html,
        R"(<a href="#" class="chapter-row" hx-get="/lessons/3/chapters/12/edit" hx-target="#chapter-content-pane" )"
        R"(hx-swap="innerHTML show:window:top" hx-on:htmx:before-request="document.querySelectorAll()"));
    EXPECT_TRUE(contains(
        html, R"(<button type="button" class="icon-btn" title="Move up" hx-post="/lessons/3/chapters/12/move" )"
              R"(hx-vals="{&#34;direction&#34;:&#34;up&#34;,&#34;active&#34;:&#34;12&#34;}" )"
              R"(hx-target="#chapter-editor" hx-swap="outerHTML" aria-label="Move chapter up: Intro">↑</button> )"));
    EXPECT_TRUE(contains(html, R"(hx-vals="{&#34;direction&#34;:&#34;down&#34;,&#34;active&#34;:&#34;12&#34;}")"));
    EXPECT_TRUE(contains(
        html, R"(<button type="button" class="icon-btn" title="Delete chapter" hx-delete="/lessons/3/chapters/12" )"
              R"(hx-confirm="Delete this chapter?" hx-target="#chapter-editor" hx-swap="outerHTML" )"
              R"(aria-label="Delete chapter: Intro">✕</button>)"));
    EXPECT_TRUE(contains(html, R"(aria-label="Move chapter down: Intro">↓</button>)"));
    EXPECT_TRUE(
        contains(html, R"(<form hx-post="/lessons/3/chapters" hx-target="#chapter-editor" hx-swap="outerHTML" )"));
    EXPECT_TRUE(contains(html, R"(<input type="text" name="title" placeholder="New chapter title" required )"));
}

TEST_F(EditorTest, OpeningAChapterAnswersItsFormAndLogsTheRead) {
    std::vector<std::int64_t> ids, others;
    auto lesson = lessonWith("Open", 2, &ids);
    auto other = lessonWith("Other", 1, &others);
    ASSERT_TRUE(chapters_->Update(lesson, ids[1], "admin-1", "Tom & \"Jerry\"", "\nx < y & \"z\""));

    auto call = request(&Handlers::HandleChapterEditFragment, "GET", lesson, ids[1], "/edit");
    ASSERT_EQ(call.res.status, 200) << call.text();
    auto html = call.text();
    EXPECT_TRUE(html.starts_with(R"(<form id="chapter-form")"));
    EXPECT_FALSE(contains(html, "chapter-editor"));
    EXPECT_TRUE(contains(html, R"(<input type="text" name="title" value="Tom &amp; &#34;Jerry&#34;">)"));
    // An HTML parser drops one newline right after the start tag of a textarea, so a body that
    // begins with a newline needs another in front of it. Without that, opening and saving the
    // chapter would lose its first line break.
    EXPECT_TRUE(contains(html, "tabindex=\"-1\" class=\"visually-hidden\">\n\nx &lt; y &amp; &#34;z&#34;</textarea>"));
    EXPECT_TRUE(
        contains(html, R"(data-image-upload-url="/lessons/)" + id(lesson) + "/chapters/" + id(ids[1]) + "/images\""));
    EXPECT_TRUE(contains(log_.text(), "chapter accessed"));

    // A real chapter under the wrong lesson, both ways round, and an id that does not exist. The
    // lesson and the chapter have to belong together, and a mismatch is answered like a missing
    // chapter.
    for (auto [l, c] : {std::pair{lesson, others[0]}, std::pair{other, ids[0]}, std::pair{lesson, ids[1] + 100}}) {
        auto wrong = request(&Handlers::HandleChapterEditFragment, "GET", l, c, "/edit");
        EXPECT_EQ(wrong.res.status, 404);
    }
}

TEST_F(EditorTest, AutosaveAnswersNoContentUnlessTheChapterChanged) {
    std::vector<std::int64_t> ids;
    auto lesson = lessonWith("Save", 1, &ids);
    auto v1 = version(lesson, ids[0]);
    // Title and body are the ones lessonWith() gave the first chapter. The form's radio buttons
    // post mode along with them, and it must not count as a change.
    auto same = autosave(lesson, ids[0], "version=" + v1 + "&title=Save+1&body=body+1&mode=on");
    EXPECT_EQ(same.res.status, 204);
    EXPECT_EQ(same.text(), "");

    // v1 is still current because the save before wrote nothing. Here the body goes from body 1 to
    // body 2 under the same title, and that alone has to give a new version.
    auto changed = autosave(lesson, ids[0], "version=" + v1 + "&title=Save+1&body=body+2");
    ASSERT_EQ(changed.res.status, 200) << changed.text();
    auto v2 = version(lesson, ids[0]);
    EXPECT_NE(v2, v1);
    // The status with its notice, and the new version for the form's field.
    EXPECT_TRUE(std::regex_match(changed.text(),
                                 std::regex(R"(<span id="chapter-save-status"></span> <div id="toast-region" )"
                                            R"(hx-swap-oob="beforeend"><div class="toast info">.*Saved at )"
                                            R"(\d\d:\d\d:\d\d</div></div><input type="hidden" id="chapter-version" )"
                                            R"(name="version" value=")" +
                                            v2 + R"(" hx-swap-oob="true">)")))
        << changed.text();
    EXPECT_EQ(storedChapter(lesson, ids[0]).Body, "body 2");

    auto gone = autosave(lesson, ids[0] + 50, "version=" + v2 + "&title=a&body=b");
    EXPECT_EQ(gone.res.status, 404);
}

TEST_F(EditorTest, AutosaveFromAnOlderVersionIsRefusedAndWritesNothing) {
    std::vector<std::int64_t> ids;
    auto lesson = lessonWith("Tabs", 1, &ids);
    // The chapter passes through three states: as loaded, then newer, then newest. Only the
    // version of the last is current, which leaves two outdated ones for the cases below.
    auto loaded = version(lesson, ids[0]);
    // The newer tab saves first; its answer's version carries on.
    ASSERT_EQ(autosave(lesson, ids[0], "version=" + loaded + "&title=Tabs+1&body=newer").res.status, 200);
    auto newer = version(lesson, ids[0]);
    ASSERT_EQ(autosave(lesson, ids[0], "version=" + newer + "&title=Tabs+1&body=newest").res.status, 200);

    struct Case {
        std::string name, form;
    };
    // The second case posts exactly the text that is stored and is refused all the same: the
    // version decides, not the text, so an outdated form does not get the 204 of an unchanged
    // chapter. A missing or empty version counts as outdated too, not as leave to overwrite.
    for (const auto& c : std::vector<Case>{
             {"the older tab", "version=" + loaded + "&title=Tabs+1&body=older"},
             {"the older tab sending what is stored", "version=" + loaded + "&title=Tabs+1&body=newest"},
             {"the newer tab's previous version", "version=" + newer + "&title=Tabs+1&body=older"},
             {"no version", "title=Tabs+1&body=older"},
             {"an empty version", "version=&title=Tabs+1&body=older"},
         }) {
        SCOPED_TRACE(c.name);
        auto call = autosave(lesson, ids[0], c.form);
        EXPECT_EQ(call.res.status, 409);
        // The form and the author's text stay; the status beside the form and
        // a warning say why and offer the reload.
        EXPECT_EQ(call.res.headers.value("HX-Reswap"), "none");
        auto html = call.text();
        EXPECT_TRUE(html.starts_with(
            R"(<span id="chapter-save-status" hx-swap-oob="true">Changed elsewhere, not saved. )"
            R"(<button type="button" class="btn secondary" data-autosave-reload>Reload</button></span>)"))
            << html;
        EXPECT_TRUE(contains(html, R"(<div class="toast warning">)")) << html;
        EXPECT_TRUE(contains(html,
                             "This chapter was changed elsewhere, so this save was refused. Reload it to get the "
                             "newest version."))
            << html;
    }
    auto stored = storedChapter(lesson, ids[0]);
    EXPECT_EQ(stored.Body, "newest");
}

TEST_F(EditorTest, AutosaveWithoutABodyKeepsTheStoredBodyAndItsImages) {
    std::vector<std::int64_t> ids;
    auto lesson = lessonWith("Images", 1, &ids);
    auto image = images_->Upload(ids[0], "admin-1", kPNG);
    ASSERT_TRUE(image);
    // The image is uploaded first because its path is needed for the body. Passing nullopt leaves
    // the title as it was.
    ASSERT_TRUE(chapters_->Update(lesson, ids[0], "admin-1", std::nullopt, "![](" + image->Path() + ")"));

    // The form has a title but no body field. Taking the absent field for empty text would wipe
    // the chapter and with it the only reference to the image.
    auto call = autosave(lesson, ids[0], "version=" + version(lesson, ids[0]) + "&title=Renamed");
    EXPECT_EQ(call.res.status, 200);
    auto chapter = storedChapter(lesson, ids[0]);
    EXPECT_EQ(chapter.Title, "Renamed");
    EXPECT_EQ(chapter.Body, "![](" + image->Path() + ")");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "img" / image->ID));
}

TEST_F(EditorTest, AnImageWhoseReferenceWasCutSurvivesTheAutosaveForAnUndo) {
    std::vector<std::int64_t> ids;
    auto lesson = lessonWith("Undo", 1, &ids);
    auto image = images_->Upload(ids[0], "admin-1", kPNG);
    ASSERT_TRUE(image);
    auto withImage = "Intro ![](" + image->Path() + ")";
    ASSERT_TRUE(chapters_->Update(lesson, ids[0], "admin-1", std::nullopt, withImage));
    now_ += std::chrono::hours(48);  // an old image in a chapter last saved long ago

    // Cut, autosave, a further edit and its autosave, then undo.
    for (const auto& body : std::vector<std::string>{"Intro ", "Intro and more", withImage}) {
        SCOPED_TRACE(body);
        now_ += std::chrono::seconds(5);
        // The version is fetched anew in each round, since the round before changed the body. The
        // body has to be escaped because it holds spaces and other characters that a form does not
        // carry as they are.
        auto call = autosave(
            lesson, ids[0], "version=" + version(lesson, ids[0]) + "&title=Undo+1&body=" + platform::queryEscape(body));
        ASSERT_EQ(call.res.status, 200) << call.text();
        // After each of the first two rounds the stored text no longer mentions the image, but the
        // file has to remain: the third round brings the reference back, and it would lead nowhere
        // if a save had removed the file.
        EXPECT_TRUE(std::filesystem::exists(dir_ / "img" / image->ID));
    }
    auto files = images_->FilesOfChapter(ids[0]);
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, std::vector<std::string>{image->ID});
}

TEST_F(EditorTest, DeletingAChapterMakesTheFirstRemainingOneActive) {
    std::vector<std::int64_t> ids;
    auto lesson = lessonWith("Delete", 3, &ids);
    auto call = request(&Handlers::HandleChapterDelete, "DELETE", lesson, ids[0]);
    ASSERT_EQ(call.res.status, 200) << call.text();
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(rows(call.text()), (std::vector<std::int64_t>{ids[1], ids[2]}));
    EXPECT_EQ(activeRow(call.text()), ids[1]);

    // Removes the later of the two chapters that remain, so the active one is still ids[1].
    auto middle = request(&Handlers::HandleChapterDelete, "DELETE", lesson, ids[2]);
    EXPECT_EQ(activeRow(middle.text()), ids[1]);
    // With no chapter left there is none to open, so the pane and the move panel each show a
    // notice instead.
    auto last = request(&Handlers::HandleChapterDelete, "DELETE", lesson, ids[1]);
    ASSERT_EQ(last.res.status, 200);
    EXPECT_TRUE(rows(last.text()).empty());
    EXPECT_TRUE(contains(last.text(), "No chapters yet — add one from the sidebar to get started."));
    EXPECT_TRUE(contains(last.text(), "This lesson has no chapters to move or copy."));

    auto again = request(&Handlers::HandleChapterDelete, "DELETE", lesson, ids[1]);
    EXPECT_EQ(again.res.status, 404);
}

// Another writer deletes the chapter an answer is about to open, after the
// answer has listed the chapters: the answer still opens the chapter it lists.
TEST_F(EditorTest, AChapterDeletedWhileTheAnswerIsReadStaysOpenInThatAnswer) {
    struct Case {
        std::string name;
        test::HandlerMethod handler;
        std::string verb, suffix, form;
        int target;  // index of the chapter in the path, -1 for none
        int shown;   // index of the chapter the answer opens, -1 for the one it adds
    };
    // Deleting index 3 or moving it to another lesson leaves index 0 as the first chapter, so that
    // one is opened. A reordered chapter stays open itself, and an added one has no index yet,
    // hence -1.
    for (const auto& c : std::vector<Case>{
             {"add", &Handlers::HandleChapterCreate, "POST", "", "title=Added", -1, -1},
             {"delete", &Handlers::HandleChapterDelete, "DELETE", "", "", 3, 0},
             {"reorder", &Handlers::HandleChapterMove, "POST", "/move", "direction=up", 2, 2},
             {"move to another lesson", &Handlers::HandleChapterMoveTo, "POST", "/move-to", "", -1, 0},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> ids;
        auto lesson = lessonWith(c.name, 4, &ids);
        auto other = lessonWith(c.name + " elsewhere", 0);
        std::string form = c.form;
        // The ids exist only once the lessons are made, so the table cannot hold this form. It
        // moves the last of the four chapters.
        if (c.handler == &Handlers::HandleChapterMoveTo)
            form = "chapterId=" + id(ids[3]) + "&targetLessonId=" + id(other);

        std::int64_t taken = 0;
        int writes = 0;
        // The hook runs in the middle of building the answer, once the chapters are listed and
        // before the one to open is read. Calls after the first delete nothing but are still
        // counted, so the later check for exactly one call fails if the hook is never reached or
        // is reached again.
        chapters_->afterPaneOutline([&] {
            if (writes++ > 0) return;
            // This thread reads the answer: the writer is another one.
            std::thread writer([&] {
                // A failed ASSERT_TRUE leaves only this lambda, not the test. For an added chapter
                // this list is also where its id is learned, as the last entry.
                auto listed = chapters_->ListByLesson(lesson);
                ASSERT_TRUE(listed);
                taken = c.shown >= 0 ? ids[static_cast<std::size_t>(c.shown)] : listed->back().ID;
                EXPECT_TRUE(chapters_->Delete(lesson, taken, "admin-1"));
            });
            // Waiting here puts the deletion before the rest of the answer's reading. It also lets
            // the test thread read taken without a lock.
            writer.join();
        });
        auto call = request(c.handler, c.verb, lesson, c.target >= 0 ? ids[static_cast<std::size_t>(c.target)] : 0,
                            c.suffix, form);
        // The hook refers to variables of this round, so it has to be removed before they go out
        // of scope.
        chapters_->afterPaneOutline(nullptr);
        ASSERT_EQ(writes, 1);
        ASSERT_EQ(call.res.status, 200) << call.text();
        EXPECT_EQ(formChapter(call.text()), taken);
        EXPECT_EQ(activeRow(call.text()), taken);
        // The two counts differ by design: the answer still lists the chapter once, while the
        // store no longer has it.
        EXPECT_EQ(std::ranges::count(rows(call.text()), taken), 1);
        EXPECT_EQ(std::ranges::count(chapterIDs(lesson), taken), 0);
    }
}

TEST_F(EditorTest, MovingReordersAndKeepsTheNamedChapterActive) {
    struct Case {
        std::string name;
        int moved;
        std::string direction;
        int active;  // index of the posted active id; -1 posts none, -2 posts garbage
        std::vector<int> order;
        int expectActive;
    };
    // The numbers are positions in the original order: moving 1 down turns 0, 1, 2 into 0, 2, 1.
    // The first cannot go up nor the last down, and both requests still succeed with the order
    // unchanged. In the last case 0 moves while 2 is the open chapter, and 2 stays open.
    for (const auto& c : std::vector<Case>{
             {"first up stays", 0, "up", 0, {0, 1, 2}, 0},
             {"middle down", 1, "down", 1, {0, 2, 1}, 1},
             {"last down stays", 2, "down", 2, {0, 1, 2}, 2},
             {"any other direction is up", 2, "sideways", 2, {0, 2, 1}, 2},
             {"no active keeps the moved one", 1, "up", -1, {1, 0, 2}, 1},
             {"unparsable active keeps the moved one", 1, "up", -2, {1, 0, 2}, 1},
             {"another active", 0, "down", 2, {1, 0, 2}, 2},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> ids;
        auto lesson = lessonWith(c.name, 3, &ids);
        std::string form = "direction=" + c.direction;
        if (c.active >= 0) form += "&active=" + id(ids[static_cast<std::size_t>(c.active)]);
        // Begins with digits, so a parser that stopped at the first other character would read 12.
        // The value has to be a number as a whole.
        if (c.active == -2) form += "&active=12x";
        auto call = request(&Handlers::HandleChapterMove, "POST", lesson, ids[static_cast<std::size_t>(c.moved)],
                            "/move", form);
        ASSERT_EQ(call.res.status, 200) << call.text();
        // Turns positions into the ids of this round's lesson. The same list is then held against
        // the store and against the answer, so the two cannot drift apart.
        std::vector<std::int64_t> want;
        for (int i : c.order) want.push_back(ids[static_cast<std::size_t>(i)]);
        EXPECT_EQ(chapterIDs(lesson), want);
        EXPECT_EQ(rows(call.text()), want);
        EXPECT_EQ(activeRow(call.text()), ids[static_cast<std::size_t>(c.expectActive)]);
        EXPECT_EQ(formChapter(call.text()), ids[static_cast<std::size_t>(c.expectActive)]);
    }
}

TEST_F(EditorTest, PreviewRendersThePostedBodyWhateverTheIdsInThePath) {
    // Decodes to a level one heading, a blank line and a script element.
    std::string form = "body=%23+Hello%0A%0A%3Cscript%3Ealert(1)%3C%2Fscript%3E";
    std::vector<std::string> answers;
    // The preview works from the posted body alone. It looks up neither id, and abc is not even a
    // number, so both answers have to be equal.
    for (auto [l, c] : {std::pair{"1", "2"}, std::pair{"999", "abc"}}) {
        Call call("POST", "/lessons/x/chapters/y/preview", form);
        send(call, &Handlers::HandleChapterPreview, admin_, l, c);
        ASSERT_EQ(call.res.status, 200) << call.text();
        answers.push_back(call.text());
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_TRUE(answers[0].starts_with(R"(<div class="markdown-body">)"));
    EXPECT_TRUE(contains(answers[0], "Hello</h1>"));
    EXPECT_FALSE(contains(answers[0], "<script"));

    Call empty("POST", "/lessons/1/chapters/2/preview", "body=");
    send(empty, &Handlers::HandleChapterPreview, admin_, "1", "2");
    EXPECT_EQ(empty.text(), R"(<div class="markdown-body"></div>)");
}

TEST_F(EditorTest, DroppedImageUploadAnswersItsIdAndPathAsJSON) {
    std::vector<std::int64_t> ids;
    auto lesson = lessonWith("Drop", 1, &ids);
    auto call = upload(lesson, ids[0], multipart({{"file", kPNG, "cat.png"}}), true);
    ASSERT_EQ(call.res.status, 201) << call.text();
    EXPECT_EQ(call.res.headers.value("Content-Type"), "application/json");
    std::smatch m;
    // Kept in a variable because the match results point into the string they were made from; a
    // temporary would be gone before m is read.
    auto text = call.text();
    // The back reference demands that the path contain the very id that was answered. m[1] is then
    // used to find the file on disk and the chapter's record of it.
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"re(\{"id":"([A-Za-z0-9_-]{22}\.png)","path":"/img/\1"\}\n)re")))
        << text;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "img" / m[1].str()));
    auto files = images_->FilesOfChapter(ids[0]);
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, std::vector<std::string>{m[1].str()});
}

TEST_F(EditorTest, AddImageAnswersTheFormWithTheReferenceButStoresNoBody) {
    std::vector<std::int64_t> ids;
    auto lesson = lessonWith("Add", 1, &ids);
    // The answer's form saves against the version the posted text came
    // from, so a stale tab's upload does not make its text current.
    auto stored = version(lesson, ids[0]);
    struct Case {
        std::string title, body, wantTitle, wantBodyPrefix;
        std::string version, wantVersion;  // version "": not posted
    };
    // In the first case the typed title and text come back with the image reference after a blank
    // line, and the posted version returns unchanged although it is not the stored one. In the
    // second an empty title falls back to the stored Add 1, an empty body yields the reference
    // alone and not the stored body 1, and the absent version is filled in from the store.
    for (const auto& c : std::vector<Case>{
             {"Typed <title>", "Intro & more", "Typed &lt;title&gt;", "Intro &amp; more\n\n", "0ld", "0ld"},
             {"", "", "Add 1", "", "", stored},
         }) {
        std::vector<Part> parts;
        // An empty version in the table means that the part is left out, not sent empty.
        if (!c.version.empty()) parts.push_back({"version", c.version});
        for (auto p : std::vector<Part>{{"title", c.title}, {"body", c.body}, {"mode", "on"}, {"file", kPNG, "a.png"}})
            parts.push_back(p);
        auto call = upload(lesson, ids[0], multipart(parts), false);
        ASSERT_EQ(call.res.status, 200) << call.text();
        auto html = call.text();
        EXPECT_TRUE(html.starts_with(R"(<form id="chapter-form")"));
        EXPECT_TRUE(contains(html, R"(name="version" value=")" + c.wantVersion + "\"")) << html;
        EXPECT_TRUE(contains(html, R"(name="title" value=")" + c.wantTitle + "\"")) << html;
        // wantBodyPrefix goes into the pattern as it is, so it may hold no characters with a
        // special meaning there. When it is empty, the reference has to follow the start tag
        // directly.
        EXPECT_TRUE(std::regex_search(html, std::regex(R"(tabindex="-1" class="visually-hidden">)" + c.wantBodyPrefix +
                                                       R"(!\[\]\(/img/[A-Za-z0-9_-]{22}\.png\)\n</textarea>)")))
            << html;
    }
    // The upload stores the image but not the typed text: title and body stay as they were until
    // the form itself is saved.
    auto chapter = storedChapter(lesson, ids[0]);
    EXPECT_EQ(chapter.Title, "Add 1");
    EXPECT_EQ(chapter.Body, "body 1");
    auto files = images_->FilesOfChapter(ids[0]);
    ASSERT_TRUE(files);
    // One file for each of the two cases, both kept although the stored body mentions neither.
    EXPECT_EQ(files->size(), 2u);
}

TEST_F(EditorTest, ImageUploadRefusals) {
    std::vector<std::int64_t> ids;
    auto lesson = lessonWith("Refuse", 1, &ids);
    // Exactly 11,000,000 bytes beginning with the right signature, so size is all that is wrong
    // with it. The request around it still fits, which is why it gets the message about the image
    // and not the one about the upload.
    std::string tooLargeImage = kPNG + std::string(11'000'000 - kPNG.size(), 'x');
    // One byte more than 11 MiB (11 * 1,048,576 = 11,534,336), even before the multipart framing
    // adds its own.
    std::string overRequest(11'534'337, 'x');
    struct Case {
        std::string name, body;
        bool declaredLength;
        std::string message;
    };
    // The messages tell the stages apart: reading the request, finding the field named file, and
    // accepting the image. The oversized request comes with and without a declared length, as both
    // have to end in the same answer. The malformed body stops inside a part's headers, and the
    // last case carries a good image under the wrong field name.
    for (const auto& c : std::vector<Case>{
             {"not an image", multipart({{"file", "plain text, not a picture", "a.png"}}), true,
              "unsupported image type, or file too large"},
             {"empty file", multipart({{"file", "", "a.png"}}), true, "unsupported image type, or file too large"},
             {"image over the image limit", multipart({{"file", tooLargeImage, "big.png"}}), true,
              "unsupported image type, or file too large"},
             {"request over the limit, declared", multipart({{"file", overRequest, "huge.png"}}), true,
              "image too large or malformed upload"},
             {"request over the limit, streamed", multipart({{"file", overRequest, "huge.png"}}), false,
              "image too large or malformed upload"},
             {"malformed", "--" + std::string(kBoundary) + "\r\nno headers end", true,
              "image too large or malformed upload"},
             {"no file field", multipart({{"body", "text"}, {"image", kPNG, "a.png"}}), true, "missing image file"},
         }) {
        SCOPED_TRACE(c.name);
        // JSON is asked for in each case, yet a refusal is a plain line of text.
        auto call = upload(lesson, ids[0], c.body, true, c.declaredLength);
        EXPECT_EQ(call.res.status, 400);
        EXPECT_EQ(call.text(), c.message + "\n");
    }

    // A body that is not multipart at all is refused like a malformed one.
    Call form("POST", "/lessons/" + id(lesson) + "/chapters/" + id(ids[0]) + "/images", "file=x");
    send(form, &Handlers::HandleChapterImageUpload, admin_, id(lesson), id(ids[0]));
    EXPECT_EQ(form.res.status, 400);
    EXPECT_EQ(form.text(), "image too large or malformed upload\n");

    // The image is good and only the chapter is missing, so the answer is 404 instead of 400.
    auto missing = upload(lesson, ids[0] + 10, multipart({{"file", kPNG, "a.png"}}), true);
    EXPECT_EQ(missing.res.status, 404);

    auto files = images_->FilesOfChapter(ids[0]);
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());
    // A refused upload may leave neither a record nor a file. The directory need not exist when no
    // image was stored, so its absence is accepted as well as an empty one.
    EXPECT_TRUE(!std::filesystem::exists(dir_ / "img") || std::filesystem::is_empty(dir_ / "img"));
}

TEST_F(EditorTest, MoveListSizeIsTheChapterCountClampedToTwoToEight) {
    // Up to two chapters give 2, five give 5, and from eight on the size stays at 8. The result is
    // text, hence the quoted numbers.
    for (auto [n, want] : std::vector<std::pair<std::size_t, std::string>>{
             {0, "2"}, {1, "2"}, {2, "2"}, {5, "5"}, {8, "8"}, {9, "8"}, {20, "8"}})
        EXPECT_EQ(moveListSize(n), want) << n;
}

TEST_F(EditorTest, EditorFormHooksForTheScripts) {
    services::Chapter c{.ID = 4, .LessonID = 9, .Title = "T", .Body = "B"};
    // Rendered directly with title T and body B, so the expected version can be computed from
    // these two values.
    auto html = test::renderToString([&](html::Writer& w) { ChapterEditorForm(w, 9, c); });
    // Posted only through htmx, also for Enter in the title (submit), never
    // natively as GET; no field refilled by the browser after Back.
    EXPECT_TRUE(
        html.starts_with(R"(<form id="chapter-form" method="post" autocomplete="off" hx-post="/lessons/9/chapters/4" )"
                         R"(hx-target="#chapter-save-status" hx-swap="outerHTML" )"
                         R"(hx-trigger="keyup changed delay:1s, change, submit" data-autosave="" )"
                         R"(data-reload-get="/lessons/9/chapters/4/edit" data-reload-target="#chapter-content-pane" )"
                         R"(data-reload-swap="innerHTML">)"
                         R"(<input type="hidden" id="chapter-version" name="version" value=")" +
                         services::chapterVersion("T", "B") +
                         R"(">)"
                         R"(<div class="window-title" style="justify-content:space-between"><h2>Chapter</h2>)"
                         R"(<span id="chapter-save-status"></span> </div>)"))
        << html;
    EXPECT_TRUE(contains(html, "To leave it from the keyboard, press Escape, then Tab")) << html;
    // Both radio buttons are named mode and have no value, so the browser posts mode=on with the
    // form. Only Preview has a request of its own, and it includes the enclosing form because the
    // text to render is in there.
    EXPECT_TRUE(contains(
        html, R"(<input type="radio" name="mode" id="tab-write" checked> <label for="tab-write">Write</label> )"
              R"(<input type="radio" name="mode" id="tab-preview" hx-post="/lessons/9/chapters/4/preview" )"
              R"(hx-trigger="change" hx-include="closest form" hx-target="#chapter-preview-pane" )"
              R"(hx-swap="innerHTML"> <label for="tab-preview">Preview</label>)"));
    // The div for the script's editor is not a form control and is not posted, so the body travels
    // in the hidden textarea, which starts out with the stored text.
    EXPECT_TRUE(contains(
        html, R"(<div class="tab-panel write"><div id="chapter-body-editor" class="ace-editor" )"
              R"(data-image-upload-url="/lessons/9/chapters/4/images"></div>)"
              R"~(<textarea id="chapter-body-source" name="body" aria-label="Chapter body (Markdown)" tabindex="-1")~"
              R"( class="visually-hidden">B</textarea>)"));
    // Choosing a file sends the enclosing form along with it, which is how a title, text and
    // version not yet saved reach the upload. The answer replaces the whole form, so it has to
    // bring them back.
    EXPECT_TRUE(contains(html,
                         R"(<input type="file" id="chapter-image-file" name="file" )"
                         R"(accept="image/png,image/jpeg,image/gif,image/webp" class="visually-hidden" )"
                         R"(hx-post="/lessons/9/chapters/4/images" hx-trigger="change" hx-include="closest form" )"
                         R"(hx-encoding="multipart/form-data" hx-target="#chapter-form" hx-swap="outerHTML" )"
                         R"(hx-indicator="#image-upload-indicator"> )"
                         R"(<span id="image-upload-indicator" class="htmx-indicator">Uploading…</span></div>)"));
    // Starts out empty; its id is the target of the Preview button's request.
    EXPECT_TRUE(
        html.ends_with(R"(<div class="tab-panel preview" id="chapter-preview-pane"></div></div></div></form>)"));
}

}  // namespace
}  // namespace tamsel::web
