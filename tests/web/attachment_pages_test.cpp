/*
 * Drives the attachment download, upload and delete routes through the browser chain, and the
 * panel renderer on its own. The route tests put files in place through the attachment service,
 * send a request built by the fixture's helpers, and then compare the answer with what the service
 * lists, what lies in the data directory or what was logged. Uploads go in as raw multipart bytes
 * assembled from small string helpers, so a malformed body is made by leaving a piece out. The
 * renderer tests at the end need no fixture, since they pass in a file list and compare the HTML.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "flagged_lesson_fixture.hpp"
#include "platform/strings.hpp"
#include "services/upload_limits.hpp"
#include "web/attachments.hpp"

namespace tamsel::web {
namespace {

using test::Call;
using test::contains;
using test::count;

// The Content-Type header carries this text as it stands. In the body the helpers below put two
// dashes before it, and the closing line adds two more after it. It must not occur in the file
// data a test sends.
constexpr std::string_view kBoundary = "xTamselUploadBoundary42";
// 1 << 20 is 1048576 bytes, printed as 1.0 MiB in the expected texts below, which have to change
// along with it.
constexpr std::int64_t kMax = 1 << 20;  // the fixture's attachment maximum

// The whole answer, file ranges included.
std::string bodyBytes(const http::Response& res) {
    std::string out;
    // The body is a list of segments, either text in memory or a range of an open file, and
    // joining them in order gives the bytes a client would receive.
    for (const auto& seg : res.body) {
        if (const auto* s = std::get_if<std::string>(&seg)) {
            out += *s;
        } else if (const auto* f = std::get_if<http::FileSegment>(&seg)) {
            std::string buf(static_cast<std::size_t>(f->length), '\0');
            // pread takes the offset as an argument and leaves the descriptor's position alone, so
            // the same response can be read again. A failed read adds nothing and a short one adds
            // just the n bytes that arrived, not the zero padding of the buffer.
            auto n = ::pread(f->file->fd, buf.data(), buf.size(), f->offset);
            out.append(buf.data(), n < 0 ? 0 : static_cast<std::size_t>(n));
        }
    }
    return out;
}

// One file part, from its boundary line to the CRLF after the data. That CRLF belongs to the next
// delimiter, so parts can be joined directly but the last must be followed by closing(). Field and
// file name go in unescaped, so a quote in them would end the value early.
std::string filePart(std::string_view field, std::string_view filename, std::string_view data) {
    return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
           "\"; filename=\"" + std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
           std::string(data) + "\r\n";
}
// A plain form field: without a filename attribute the part does not count as a file, even when
// its field name is "file".
std::string valuePart(std::string_view field, std::string_view value) {
    return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
           "\"\r\n\r\n" + std::string(value) + "\r\n";
}
std::string closing() { return "--" + std::string(kBoundary) + "--\r\n"; }

std::vector<std::string> filesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code passed in, a directory that does not exist gives an empty list instead
    // of an exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to make comparisons with a fixed
    // list stable.
    std::ranges::sort(names);
    return names;
}

// Helpers on two levels: attach() and listed() talk to the service directly, to set up and check
// state, while download(), upload() and remove() go through the handlers and return the finished
// Call for the test to inspect.
class AttachmentPagesTest : public test::FlaggedLessonTest {
protected:
    services::Attachment attach(std::int64_t lessonID, std::string_view filename, std::string data) {
        std::istringstream in(std::move(data));
        auto a = attachments_->Upload(lessonID, "admin-1", filename, in);
        // ASSERT macros need a void function, so a failed upload is recorded here and an empty
        // Attachment returned; the test goes on and is still reported as failed.
        EXPECT_TRUE(a) << a.error().message();
        return a ? *a : services::Attachment{};
    }

    std::vector<services::Attachment> listed(std::int64_t lessonID) const {
        auto list = attachments_->List(lessonID);
        EXPECT_TRUE(list);
        return list ? *list : std::vector<services::Attachment>{};
    }

    // A GET of the download route as `session` (none: anonymous) holding the
    // extra cookies ("name=value").
    Call download(std::int64_t lessonID, std::string_view attachmentID, const std::string& session = {},
                  const std::vector<std::string>& cookies = {}) const {
        Call call("GET", "/lessons/" + id(lessonID) + "/attachments/" + std::string(attachmentID));
        // Splits at the first '=', so a value may itself contain one: "a=b=c" gives the name a and
        // the value b=c.
        for (const auto& c : cookies) call.cookie(c.substr(0, c.find('=')), c.substr(c.find('=') + 1));
        // send() fills in just {id} and {chapterId}, so the attachment's path value has to be set
        // before it is called.
        call.req.setPathValue("attachmentId", attachmentID);
        send(call, &Handlers::HandleAttachmentDownload, session, id(lessonID));
        return call;
    }

    // A multipart upload as the panel's file input posts it. A negative
    // `declared` leaves the length unknown, as a chunked body has it.
    Call upload(std::int64_t lessonID, std::string body, const std::string& session, bool declared = true,
                std::string contentType = "multipart/form-data; boundary=" + std::string(kBoundary)) const {
        Call call("POST", "/lessons/" + id(lessonID) + "/attachments", std::move(body));
        call.header("Content-Type", contentType);
        // -1 stands for a request without a declared length, so the size limit has to take effect
        // while the body is read rather than from the header.
        if (!declared) call.req.contentLength = -1;
        // Passing the service's request cap makes send() gather the body under that limit before
        // the handler sees it. The empty braces skip the chapter id, which comes before the cap in
        // the parameter list.
        send(call, &Handlers::HandleAdminAttachmentUpload, session, id(lessonID), {},
             services::attachmentRequestBytes(*attachments_));
        return call;
    }

    Call remove(std::int64_t lessonID, std::string_view attachmentID, const std::string& session) const {
        Call call("DELETE", "/lessons/" + id(lessonID) + "/attachments/" + std::string(attachmentID));
        call.req.setPathValue("attachmentId", attachmentID);
        send(call, &Handlers::HandleAdminAttachmentDelete, session, id(lessonID));
        return call;
    }
};

// Downloads

TEST_F(AttachmentPagesTest, ExactlyTheReadersWhoMaySeeALessonDownloadItsAttachments) {
    // The first flag is public and the second published. The draft is flagged public on purpose:
    // its 404 for visitors and members shows that an unpublished lesson stays hidden whatever its
    // public flag says.
    auto open = lessonFlagged(true, true, "Open");
    auto unlisted = lessonFlagged(false, true, "Unlisted");
    auto draft = lessonFlagged(true, false, "Draft");
    std::map<std::int64_t, services::Attachment> files{{open, attach(open, "open.pdf", "open bytes")},
                                                       {unlisted, attach(unlisted, "unlisted.pdf", "unlisted bytes")},
                                                       {draft, attach(draft, "draft.pdf", "draft bytes")}};
    auto minted = vouchers_->Create(unlisted, "admin-1", std::nullopt);
    ASSERT_TRUE(minted);
    // The cookie is named after the voucher's id and its value is the handler's token for that
    // same id; download() splits the pair again.
    auto unlock = "tamsel_voucher_" + id(minted->voucher.ID) + "=" + h_->voucherCookieToken(minted->voucher.ID);

    struct Case {
        std::string name;
        std::int64_t lesson;
        std::string session;
        std::vector<std::string> cookies;
        int status;
    };
    // Rows differ in lesson, session and cookies. The unlisted lesson appears three times, as 404
    // for a bare visitor and 200 with either the unlock cookie or a member session, so the row
    // names are needed to tell failures apart.
    const std::vector<Case> cases{
        {"anonymous, public lesson", open, "", {}, 200},
        {"anonymous, unlisted lesson", unlisted, "", {}, 404},
        {"anonymous with the lesson's unlock cookie", unlisted, "", {unlock}, 200},
        {"anonymous, draft", draft, "", {}, 404},
        {"member, unlisted lesson", unlisted, member_, {}, 200},
        {"member, draft", draft, member_, {}, 404},
        {"administrator, draft", draft, admin_, {}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so the counts below cover this one request and not the rows
        // before it.
        platform::log::Capture log;
        const auto& file = files[c.lesson];
        auto call = download(c.lesson, file.ID, c.session, c.cookies);
        ASSERT_EQ(call.res.status, c.status) << bodyBytes(call.res);
        if (c.status == 404) {
            // A refused reader gets the same text as for an attachment that does not exist, so the
            // answer does not tell that the lesson is there.
            EXPECT_EQ(bodyBytes(call.res), "404 page not found\n");
            EXPECT_EQ(count(log.text(), "attachment downloaded"), 0);
            continue;
        }
        // Cuts the four characters of ".pdf" and adds " bytes": "open.pdf" gives "open bytes", the
        // data stored above. A new file in the map has to follow this pattern.
        EXPECT_EQ(bodyBytes(call.res), std::string(file.Filename.substr(0, file.Filename.size() - 4)) + " bytes");
        EXPECT_EQ(call.res.headers.value("Content-Type"), "application/octet-stream");
        EXPECT_TRUE(contains(call.res.headers.value("Content-Disposition"), file.Filename));
        // The reader is the line's actor: nobody for an anonymous visitor.
        auto actor = c.session == member_ ? "member-1" : c.session == admin_ ? "admin-1" : "";
        EXPECT_EQ(count(log.text(), R"("msg":"attachment downloaded")"), 1);
        EXPECT_TRUE(contains(log.text(), R"("actor":")" + std::string(actor) + "\"")) << log.text();
    }
}

// Range ends are inclusive, so bytes=2-4 of "0123456789" is the three bytes "234". Two identical
// requests must leave two log lines, which means a partial answer is logged just like a full one.
TEST_F(AttachmentPagesTest, EveryRangeRequestOpensTheFileAgainAndIsLogged) {
    auto lesson = lessonFlagged(true, true);
    auto file = attach(lesson, "data.bin", "0123456789");
    platform::log::Capture log;
    for (int i = 0; i < 2; ++i) {
        // Built by hand because download() has no way to add a Range header.
        Call call("GET", "/lessons/" + id(lesson) + "/attachments/" + file.ID);
        call.header("Range", "bytes=2-4");
        call.req.setPathValue("attachmentId", file.ID);
        send(call, &Handlers::HandleAttachmentDownload, "", id(lesson));
        EXPECT_EQ(call.res.status, 206);
        EXPECT_EQ(bodyBytes(call.res), "234");
    }
    EXPECT_EQ(count(log.text(), R"("msg":"attachment downloaded")"), 2);
}

TEST_F(AttachmentPagesTest, UnknownAttachmentsAndIdsAnswerNotFound) {
    auto lesson = lessonFlagged(true, true);
    auto other = lessonFlagged(true, true, "Other");
    auto theirs = attach(other, "theirs.txt", "x");
    // In order: an existing attachment of another lesson, an unknown attachment, a lesson id that
    // is not a number, and a number without a lesson. The ids are strings so that "abc" can be
    // sent at all.
    for (auto [lessonID, attachmentID] : {std::pair<std::string, std::string>{id(lesson), theirs.ID},
                                          {id(lesson), "nope"},
                                          {"abc", theirs.ID},
                                          {"99999", theirs.ID}}) {
        SCOPED_TRACE(lessonID + "/" + attachmentID);
        Call call("GET", "/lessons/" + lessonID + "/attachments/" + attachmentID);
        call.req.setPathValue("attachmentId", attachmentID);
        // The administrator may read any of these lessons, so a 404 here comes from the ids and
        // not from missing rights.
        send(call, &Handlers::HandleAttachmentDownload, admin_, lessonID);
        EXPECT_EQ(call.res.status, 404);
        EXPECT_EQ(bodyBytes(call.res), "404 page not found\n");
    }
}

// Uploads

TEST_F(AttachmentPagesTest, AnUploadUpToTheMaximumIsStoredAndThePanelListsIt) {
    auto lesson = lessonFlagged(false, false);
    // Exactly the maximum must pass, so the limit is inclusive. With the part headers the whole
    // request is longer than kMax, hence the request cap has to leave room above the file maximum.
    const std::string exact(static_cast<std::size_t>(kMax), 'a');
    auto call =
        upload(lesson, valuePart("note", "x") + filePart("file", "C:\\dir\\Big file.bin", exact) + closing(), admin_);
    ASSERT_EQ(call.res.status, 200) << call.text();
    EXPECT_EQ(call.res.headers.value("Content-Type"), "text/html; charset=utf-8");
    auto stored = listed(lesson);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Filename, "Big file.bin");
    EXPECT_EQ(stored[0].SizeBytes, kMax);
    EXPECT_EQ(stored[0].UploadedBy, "admin-1");
    EXPECT_TRUE(call.text().starts_with(R"(<div class="form-panel" id="attachment-section">)"));
    EXPECT_TRUE(contains(call.text(), ">Big file.bin</a></td><td class=\"mono\">1.0 MiB</td>"));
    EXPECT_FALSE(contains(call.text(), "toast"));
}

TEST_F(AttachmentPagesTest, RefusedUploadsAnswerThePanelAroundADangerNotice) {
    auto lesson = lessonFlagged(false, false);
    auto kept = attach(lesson, "kept.txt", "kept");
    const std::string tooLarge = "The file is too large — attachments can be at most 1.0 MiB.";
    // 2 * 1048576 + 16 = 2097168 bytes, enough to go over the cap on the whole request and not
    // just over the file maximum.
    const std::string overCap(static_cast<std::size_t>(2 * kMax + 16), 'b');

    struct Case {
        std::string name, body;
        bool declared = true;
        std::string contentType = "multipart/form-data; boundary=" + std::string(kBoundary);
        int status;
        std::string message;
    };
    // The first row's request is shorter in total than the accepted upload in the previous test,
    // which had an extra part, so it is refused for the file's own size. The next two exceed the
    // request cap, with and without a declared length, and must give the same message. The broken
    // body lacks its closing boundary, and the part in the "no file part" row has no filename.
    const std::vector<Case> cases{
        {"one byte over the maximum", filePart("file", "big.bin", std::string(kMax + 1, 'a')) + closing(), true,
         "multipart/form-data; boundary=" + std::string(kBoundary), 413, tooLarge},
        {"request over the cap, length declared", filePart("file", "huge.bin", overCap) + closing(), true,
         "multipart/form-data; boundary=" + std::string(kBoundary), 413, tooLarge},
        {"request over the cap, length unknown", filePart("file", "huge.bin", overCap) + closing(), false,
         "multipart/form-data; boundary=" + std::string(kBoundary), 413, tooLarge},
        {"form-encoded body", "file=abc", true, "application/x-www-form-urlencoded", 400, "Malformed upload."},
        {"broken multipart", filePart("file", "a.txt", "abc"), true,
         "multipart/form-data; boundary=" + std::string(kBoundary), 400, "Malformed upload."},
        {"no file part", valuePart("file", "just text") + closing(), true,
         "multipart/form-data; boundary=" + std::string(kBoundary), 400, "No file was selected."},
        {"empty file", filePart("file", "empty.txt", "") + closing(), true,
         "multipart/form-data; boundary=" + std::string(kBoundary), 400, "The file is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = upload(lesson, c.body, admin_, c.declared, c.contentType);
        ASSERT_EQ(call.res.status, c.status) << call.text();
        EXPECT_EQ(call.res.headers.value("Content-Type"), "text/html; charset=utf-8");
        // A whole working panel, still listing what is there, with the notice
        // inside it for the page's notice region.
        auto html = call.text();
        EXPECT_TRUE(html.starts_with(R"(<div class="form-panel" id="attachment-section">)"));
        EXPECT_TRUE(contains(html, ">kept.txt</a>"));
        EXPECT_TRUE(contains(html, R"(<div class="toast danger" role="alert">)"));
        // The three closing tags end the notice, the notice region and the panel, which pins the
        // notice as the last thing inside the panel.
        EXPECT_TRUE(contains(html, "</svg>" + c.message + "</div></div></div>")) << html;
        // One entry, the file attached at the start: a refusal must not leave a row behind, and
        // the rows of this loop share one lesson, so a leak would show from then on.
        EXPECT_EQ(listed(lesson).size(), 1u);
    }
    EXPECT_EQ(listed(lesson)[0].ID, kept.ID);
    // Looks at the disk as well as the rows: data received before a refusal must not remain in the
    // attachments directory.
    EXPECT_EQ(filesIn(dir_ / "attachments").size(), 1u);
}

TEST_F(AttachmentPagesTest, OnlyAdministratorsUploadAndDeleteAndOnlyInAnExistingLesson) {
    auto lesson = lessonFlagged(true, true);
    auto kept = attach(lesson, "kept.txt", "kept");
    auto body = filePart("file", "new.txt", "new") + closing();

    // The request is complete and carries a valid CSRF token, so the redirect to the start page is
    // caused by the missing administrator role alone.
    auto byMember = upload(lesson, body, member_);
    EXPECT_EQ(byMember.res.status, 303);
    EXPECT_EQ(byMember.location(), "/");
    auto deletedByMember = remove(lesson, kept.ID, member_);
    EXPECT_EQ(deletedByMember.res.status, 303);
    EXPECT_EQ(deletedByMember.location(), "/");

    auto missingLesson = upload(99999, body, admin_);
    EXPECT_EQ(missingLesson.res.status, 404);
    EXPECT_EQ(missingLesson.text(), "404 page not found\n");
    EXPECT_EQ(listed(lesson).size(), 1u);
    // Listing an unknown lesson succeeds with an empty list, so listed() can be used here to show
    // that nothing was stored under that id.
    EXPECT_TRUE(listed(99999).empty());
}

// Deletion

TEST_F(AttachmentPagesTest, DeletingRemovesRowAndFileButOnlyWithinTheLesson) {
    auto lesson = lessonFlagged(true, true);
    auto other = lessonFlagged(true, true, "Other");
    auto mine = attach(lesson, "mine.txt", "mine");
    auto theirs = attach(other, "theirs.txt", "theirs");

    // The attachment exists and the caller is an administrator, but the path names a different
    // lesson, so the pair of ids has to match before anything is deleted.
    auto wrongLesson = remove(lesson, theirs.ID, admin_);
    EXPECT_EQ(wrongLesson.res.status, 404);
    EXPECT_EQ(wrongLesson.text(), "404 page not found\n");
    EXPECT_EQ(listed(other).size(), 1u);

    auto call = remove(lesson, mine.ID, admin_);
    ASSERT_EQ(call.res.status, 200) << call.text();
    EXPECT_TRUE(listed(lesson).empty());
    EXPECT_TRUE(contains(call.text(), R"~(<p style="color:var(--text-secondary)">No attachments yet.</p>)~"));
    // Files are stored under their attachment id, not their file name, so the one left must be
    // named theirs.ID.
    EXPECT_EQ(filesIn(dir_ / "attachments"), std::vector<std::string>{theirs.ID});
    // The fixture's capture has run since setup, so a count of one also shows that the refused
    // deletion logged no such line.
    EXPECT_EQ(count(log_.text(), R"("msg":"attachment deleted")"), 1);
}

// The panel

TEST(AttachmentsSection, WritesThePanelWithAQuotedConfirmationPerFile) {
    // The values exercise the formatting: 1536 / 1024 is 1.5 KiB, the time is cut to 09:05 without
    // its seconds, and the name holds quotes and a tag that need escaping.
    services::Attachment a{.ID = "f1d",
                           .LessonID = 4,
                           .Filename = R"(say "hi" <b>.txt)",
                           .SizeBytes = 1536,
                           .UploadedAt = *platform::parseRFC3339("2026-03-01T09:05:42Z")};
    std::vector<services::Attachment> list{a};
    auto html = test::renderToString([&](html::Writer& w) { AttachmentsSection(w, 4, list, 52428800, ""); });
    // The raw strings use the ~ delimiter because the markup contains )" itself, as in
    // var(--text-secondary)">, which would end a plain raw string. In the confirmation the name is
    // escaped twice: a quote first becomes \" and then, for HTML, \&#34;. The maximum of 52428800
    // is 50 * 1024 * 1024, printed as 50.0 MiB, and the empty message adds no notice.
    EXPECT_EQ(
        html,
        R"~(<div class="form-panel" id="attachment-section"><h2>Attachments</h2><p style="color:var(--text-secondary)">)~"
        R"~(Files listed for download alongside this lesson's chapters, to anyone who can read the lesson. )~"
        R"~(Any file type, up to 50.0 MiB each.</p>)~"
        R"~(<div style="overflow-x:auto"><table class="admin-table"><thead><tr><th>File</th><th>Size</th>)~"
        R"~(<th>Uploaded</th><th></th></tr></thead> <tbody>)~"
        R"~(<tr><td><a href="/lessons/4/attachments/f1d" class="link" download>say &#34;hi&#34; &lt;b&gt;.txt</a></td>)~"
        R"~(<td class="mono">1.5 KiB</td><td class="mono">2026-03-01 09:05</td><td class="actions-cell">)~"
        R"~(<button type="button" class="btn destructive" hx-delete="/lessons/4/attachments/f1d" )~"
        R"~(hx-confirm="Delete &#34;say \&#34;hi\&#34; &lt;b&gt;.txt&#34;? This can&#39;t be undone." )~"
        R"~(hx-target="#attachment-section" hx-swap="outerHTML">Delete</button></td></tr></tbody></table></div>)~"
        R"~(<div class="row" style="align-items:center;margin-top:var(--sp-3)"><label for="attachment-file" )~"
        R"~(class="btn primary">Upload file</label> <input type="file" id="attachment-file" name="file" )~"
        R"~(class="visually-hidden" hx-post="/lessons/4/attachments" hx-trigger="change" )~"
        R"~(hx-encoding="multipart/form-data" hx-target="#attachment-section" hx-swap="outerHTML" )~"
        R"~(hx-indicator="#attachment-upload-indicator"> <span id="attachment-upload-indicator" )~"
        R"~(class="htmx-indicator">Uploading…</span></div></div>)~");
}

TEST(AttachmentsSection, SaysSoWhenEmptyAndCarriesTheMessageAsANotice) {
    // 1000 is below 1024 and so is printed in plain bytes. The message holds a tag to show that it
    // is escaped too.
    auto html = test::renderToString([](html::Writer& w) { AttachmentsSection(w, 4, {}, 1000, "No <file>."); });
    EXPECT_TRUE(
        contains(html, R"~(up to 1000 B each.</p><p style="color:var(--text-secondary)">No attachments yet.</p>)~"));
    EXPECT_FALSE(contains(html, "<table"));
    // The hx-swap-oob attribute makes htmx append the notice to the page's own toast-region,
    // although it arrives inside the panel's HTML.
    EXPECT_TRUE(
        contains(html, R"(<div id="toast-region" hx-swap-oob="beforeend"><div class="toast danger" role="alert">)"));
    EXPECT_TRUE(html.ends_with("No &lt;file&gt;.</div></div></div>"));
    EXPECT_EQ(attachmentTooLargeMessage(52428800), "The file is too large — attachments can be at most 50.0 MiB.");
}

}  // namespace
}  // namespace tamsel::web
