/*
 * Builds the administrator's lesson pages and reads back what their forms and routes send. Each
 * page hands Layout a callback that writes the content, while the settings form is a fragment of
 * its own, so that it can sit in the edit page and be replaced there alone. That form saves
 * against a version field and into a status element, both tied to it through kLessonSettingsForm.
 * On the request side, adminTarget settles access and ids before a handler goes on, and
 * sentFormValue and splitTags undo what flagBox and joinTags put into the form.
 */
#include "web/lesson_admin.hpp"

#include "platform/strings.hpp"
#include "services/edit_version.hpp"
#include "web/attachments.hpp"
#include "web/catalog.hpp"
#include "web/editor.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"
#include "web/transfer.hpp"
#include "web/voucher_admin.hpp"

namespace tamsel::web {

namespace {

// One tab of the edit page: the radio that selects the panel, then its label.
void pageTab(html::Writer& w, std::string_view id, std::string_view label, bool checked) {
    // The shared name makes the radios one group, so selecting a tab clears the one selected
    // before.
    w.empty("input", {{"type", "radio"}, {"name", "pagetab"}, {"id", id}, html::flag("checked", checked)});
    w.el("label", {{"for", id}}, label);
}

void flagBox(html::Writer& w, html::Literal name, bool on, std::string_view label) {
    w.raw(R"~(<label style="flex-direction:row;align-items:center;gap:var(--sp-2)">)~");
    w.empty("input", {{"type", "checkbox"}, {"name", name.text}, {"value", "true"}, html::flag("checked", on)});
    // Must come after the checkbox, because fields are sent in document order and sentFormValue
    // takes the first. A ticked box sends "true" then "false" and reads as "true"; an unticked one
    // sends only "false".
    w.empty("input", {{"type", "hidden"}, {"name", name.text}, {"value", "false"}});
    w.text(label).raw("</label>");
}

// The counterpart of splitTags: {"a", "b"} becomes "a, b", and the space after the comma is
// trimmed off again when the field is read back.
std::string joinTags(std::span<const std::string> tags) {
    std::string out;
    for (const auto& tag : tags) {
        if (!out.empty()) out += ", ";
        out += tag;
    }
    return out;
}

void lessonRow(html::Writer& w, const services::Lesson& lesson) {
    auto edit = lessonEditPath(lesson.ID);
    auto path = platform::linkPath("/lessons/", lesson.ID);
    w.raw("<tr><td>");
    w.el("a", {{"href", edit}, {"class", "link"}}, lesson.Title);
    w.raw("</td><td>");
    VisibilityBadges(w, lesson.IsPublic, lesson.IsPublished);
    w.raw(R"(</td><td><div class="tags">)");
    for (const auto& tag : lesson.Tags) w.el("span", {{"class", "tag"}}, tag);
    w.raw(R"(</div></td><td class="actions-cell"><div class="row">)");
    w.el("a", {{"href", edit}, {"class", "btn warning"}}, "Edit");
    // The buttons stand outside any form, so their requests get the CSRF token from the hx-headers
    // that Layout sets on the body. htmx shows the hx-confirm question before it sends anything.
    w.el("button",
         {{"class", "btn"},
          {"hx-post", path + "/duplicate"},
          {"hx-confirm", "Duplicate this lesson as a new draft? Attachments are not copied."}},
         "Duplicate");
    // Without hx-target the answer would be swapped into the button itself. Here it takes the
    // place of the whole table row, 200 ms after it arrives.
    w.el("button",
         {{"class", "btn destructive"},
          {"hx-delete", path},
          {"hx-confirm", "Delete this lesson? This also deletes its chapters, images, and everyone's progress."},
          {"hx-target", "closest tr"},
          {"hx-swap", "outerHTML swap:200ms"}},
         "Delete");
    w.raw("</div></td></tr>");
}

constexpr html::Literal kBackToLessons = R"(<a href="/admin/lessons" class="btn secondary">Back to lessons</a>)";

}  // namespace

std::string lessonEditPath(std::int64_t lessonID) { return platform::linkPath("/lessons/", lessonID, "/edit"); }

void AdminLessonsPage(html::Writer& w, std::span<const services::Lesson> lessons, std::string_view csrfToken,
                      const std::optional<NavUser>& user) {
    Layout(w, "Manage lessons", "admin", csrfToken, user, [&](html::Writer& body) {
        body.raw(R"(<div class="window"><div class="window-title" style="justify-content:space-between">)"
                 R"(<h1>Manage lessons</h1><div class="row">)"
                 R"(<a href="/admin/maintenance" class="btn secondary">Maintenance</a>)"
                 R"(<a href="/admin/mirror" class="btn secondary">Mirror lessons</a>)"
                 R"(<a href="/lessons/new" class="btn primary">New lesson</a></div></div>)");
        if (lessons.empty()) {
            body.raw(R"~(<div class="window-body"><p style="color:var(--text-secondary)">No lessons yet.</p></div>)~");
        } else {
            body.raw(R"(<div class="window-body flush" style="overflow-x:auto"><table class="admin-table">)"
                     R"(<thead><tr><th>Title</th><th>Status</th><th>Tags</th><th></th></tr></thead><tbody>)");
            for (const auto& lesson : lessons) lessonRow(body, lesson);
            body.raw("</tbody></table></div>");
        }
        body.raw("</div>");
    });
}

void LessonNewPage(html::Writer& w, std::string_view csrfToken, const std::optional<NavUser>& user) {
    Layout(w, "New lesson", "admin", csrfToken, user, [&](html::Writer& body) {
        body.raw(R"(<div class="window"><form method="post" action="/lessons">)"
                 R"(<div class="window-title" style="justify-content:space-between"><h1>New lesson</h1>)")
            .raw(kBackToLessons)
            .raw(R"(</div><div class="window-body">)");
        // A native form post carries no htmx headers, so the token is sent as a field.
        body.empty("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", csrfToken}});
        body.raw(R"(<label>Title <input type="text" name="title" required></label>)"
                 R"(<label>Prolog <textarea name="prolog" rows="3"></textarea></label>)"
                 R"(<div class="row"><button type="submit" class="btn primary">Create lesson</button></div>)"
                 R"(</div></form></div>)");
    });
}

void LessonEditPage(html::Writer& w, const services::Lesson& lesson, std::span<const services::Chapter> chapters,
                    const services::Chapter* active, std::string_view csrfToken,
                    std::span<const services::Lesson> targets, std::span<const services::Voucher> vouchers,
                    std::string_view origin, std::span<const services::Attachment> attachments,
                    std::int64_t maxAttachmentBytes, const std::optional<NavUser>& user) {
    Layout(w, "Edit " + lesson.Title, "admin", csrfToken, user, [&](html::Writer& body) {
        body.raw(R"(<div class="window"><div class="window-title" style="justify-content:space-between">)");
        body.el("h1", {}, lesson.Title);
        body.raw(kBackToLessons).raw(R"(</div></div><div class="page-tabs">)");
        // Exactly one tab starts out checked. All five panels are written on every load, so
        // changing tabs needs no request, but every panel's data must be passed in up front.
        pageTab(body, "ptab-chapters", "Chapters", true);
        pageTab(body, "ptab-settings", "Settings", false);
        pageTab(body, "ptab-move", "Move / Copy", false);
        pageTab(body, "ptab-vouchers", "Vouchers", false);
        pageTab(body, "ptab-attachments", "Attachments", false);

        body.raw(R"(<div class="page-tab-panel chapters">)");
        // With no active chapter the editor gets id 0 together with the null pointer; both
        // arguments come from the same chapter and must agree.
        ChapterEditorSplit(body, lesson.ID, chapters, activeChapterID(active), active);
        // The window wrapper stays outside the fragment, since a reload replaces only the form
        // element and would otherwise lose or nest the wrapper.
        body.raw(R"(</div><div class="page-tab-panel settings"><div class="window">)");
        LessonSettingsFragment(body, lesson);
        body.raw(R"(</div></div><div class="page-tab-panel move">)");
        MoveChapterSection(body, lesson.ID, chapters, targets, false);
        body.raw(R"(</div><div class="page-tab-panel vouchers">)");
        VouchersSection(body, lesson.ID, vouchers, origin);
        body.raw(R"(</div><div class="page-tab-panel attachments">)");
        AttachmentsSection(body, lesson.ID, attachments, maxAttachmentBytes, "");
        body.raw("</div></div>");

        // Deferred scripts run in document order once the page is parsed, so Ace is loaded before
        // its Markdown mode and the script that sets up the editor.
        body.raw(R"(<script src="/static/js/ace/ace.js" defer></script>)"
                 R"(<script src="/static/js/ace/mode-markdown.js" defer></script>)"
                 R"(<script src="/static/js/editor-ace-init.js" defer></script>)"
                 R"(<script src="/static/js/editor-image-drop.js" defer></script>)"
                 R"(<script src="/static/js/editor-autosave.js" defer></script>)"
                 R"(<script src="/static/js/copy-link.js" defer></script>)");
    });
}

void LessonSettingsFragment(html::Writer& w, const services::Lesson& lesson) {
    auto path = platform::linkPath("/lessons/", lesson.ID);
    // Writes only the opening form tag; the last line of this function closes it. A reload fetches
    // the whole edit page, so reloadSelect has to cut this form out of it before it replaces the
    // old one.
    AutosaveForm(w, {.id = "lesson-settings",
                     .verb = "hx-patch",
                     .path = path,
                     .form = kLessonSettingsForm,
                     .reloadGet = lessonEditPath(lesson.ID),
                     .reloadTarget = "#lesson-settings",
                     .reloadSwap = "outerHTML",
                     .reloadSelect = "#lesson-settings"});
    // The version has to come from the same lesson object as the fields below. A newer version
    // beside older values would let a save overwrite a change the author never saw.
    VersionField(w, kLessonSettingsForm, services::lessonSettingsVersion(lesson));
    w.raw(R"(<div class="window-title" style="justify-content:space-between"><h1>Lesson settings</h1>)");
    // No save time is given, so the element starts empty and without a notice. Its id must equal
    // the form's statusID, which AutosaveForm uses as the swap target.
    SettingsStatus(w, std::nullopt, kLessonSaveStatus);
    w.raw(R"(</div><div class="window-body"><label>Title )");
    w.empty("input", {{"type", "text"}, {"name", "title"}, {"value", lesson.Title}});
    w.raw(R"(</label><label>Prolog <textarea name="prolog" rows="3">)");
    textareaText(w, lesson.Prolog);
    w.raw(R"(</textarea></label><label>Tags (comma-separated) )");
    w.empty("input", {{"type", "text"}, {"name", "tags"}, {"value", joinTags(lesson.Tags)}});
    w.raw(R"(</label><div class="row">)");
    flagBox(w, "isPublic", lesson.IsPublic, " Public");
    flagBox(w, "isPublished", lesson.IsPublished, " Published");
    w.raw("</div></div></form>");
}

void textareaText(html::Writer& w, std::string_view text) {
    // For example, "\nabc" is written as "\n\nabc" and shows in the browser as "\nabc" again.
    if (text.starts_with('\n')) w.raw("\n");
    w.text(text);
}

std::optional<std::string> sentFormValue(platform::http::Request& req, std::string_view name) {
    auto values = req.formValues(name);
    // Only a field missing from the request gives none. One that was sent empty gives an empty
    // string, so an author can still clear a value.
    if (values.empty()) return std::nullopt;
    return std::move(values.front());
}

std::optional<AdminTarget> adminTarget(const platform::http::Request& req, platform::http::Response& res,
                                       TargetRoute route) {
    AdminTarget target{.user = requireAdmin(req, res)};
    // The gate runs before the ids are read, so someone who is not an administrator gets its
    // answer and never the 404. After none the response is already written and the caller should
    // just return.
    if (!target.user) return std::nullopt;
    auto lesson = lessonIDParam(req);
    // A lesson route has no chapter id to parse, so a present 0 stands in and passes the check
    // below. Lesson 12 then gives lessonID 12 and chapterID 0.
    auto chapter = route == TargetRoute::Chapter ? chapterIDParam(req) : std::optional<std::int64_t>(0);
    if (!lesson || !chapter) {
        notFound(res);
        return std::nullopt;
    }
    target.lessonID = *lesson;
    target.chapterID = *chapter;
    return target;
}

std::vector<std::string> splitTags(std::string_view text) {
    std::vector<std::string> tags;
    for (const auto& part : platform::splitString(text, ',')) {
        auto tag = platform::trimSpace(part);
        // Emptiness is tested after trimming, so parts of nothing but spaces are dropped too: "a,
        // ,b,a" gives "a", "b", "a", and an empty field gives no tags.
        if (!tag.empty()) tags.push_back(std::move(tag));
    }
    return tags;
}

std::int64_t activeChapterID(const services::Chapter* chapter) { return chapter ? chapter->ID : 0; }

}  // namespace tamsel::web
