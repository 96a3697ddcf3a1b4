/*
 * Writes the HTML for mirroring lessons from another instance as a chain of two forms, each
 * filling a container placed after it. The connect form posts a URL and token, and the answer
 * lands in "#mirror-lessons" as a table of remote lessons inside a second form. That form posts
 * the ticked ids together with the same URL and token, and its outcome lands in "#mirror-results".
 * The functions share no state beyond the writer they append to, so the element ids and field
 * names here must agree with each other and with what the mirror handlers read.
 */
#include "web/mirror_page.hpp"

#include "web/catalog.hpp"
#include "web/frame.hpp"
#include "web/toast.hpp"

namespace tamsel::web {

namespace {

constexpr std::string_view secondaryText = "color:var(--text-secondary)";

// Takes a lesson id of this instance; a remote lesson's own id would link to an unrelated lesson.
std::string editPath(std::int64_t lessonID) { return platform::linkPath("/lessons/", lessonID, "/edit"); }

void remoteLessonRow(html::Writer& w, const services::RemoteLesson& l) {
    w.raw("<tr><td>");
    // The value is the remote id. All boxes share one name and a browser sends only the ticked
    // ones, so the handler gets exactly the chosen ids as repeated "lessonId" values.
    w.empty("input",
            {{"type", "checkbox"}, {"name", "lessonId"}, {"value", itoa(l.ID)}, {"aria-label", "Mirror " + l.Title}});
    w.raw("</td>").el("td", {}, l.Title).raw("<td>");
    VisibilityBadges(w, l.IsPublic, l.IsPublished);
    w.raw("</td>").el("td", {}, itoa(l.ChapterCount)).raw("<td>");
    // Set only when the lesson already has a copy here, and dereferenced only in this branch. The
    // link lets the administrator look at the copy before a new run overwrites it.
    if (l.LocalLessonID)
        w.el("a", {{"href", editPath(*l.LocalLessonID)}, {"class", "link"}}, "Already mirrored (will be overridden)");
    else
        w.el("span", {{"style", secondaryText}}, "New");
    w.raw("</td></tr>");
}

}  // namespace

void MirrorPage(html::Writer& w, std::string_view csrfToken, const std::optional<NavUser>& nav) {
    Layout(w, "Mirror lessons", "admin", csrfToken, nav, [](html::Writer& w) {
        // The target div stands outside the form and is swapped by innerHTML, so it survives each
        // answer and a second Connect replaces the earlier list, including results shown below it.
        // Pieces containing `)"`, as in `var(--text-secondary)">`, need the R"~( delimiter, since
        // a plain R"( literal would end there.
        w.raw(R"(<div class="window"><form hx-post="/admin/mirror/connect" hx-target="#mirror-lessons")"
              R"( hx-swap="innerHTML" autocomplete="off">)"
              R"(<div class="window-title" style="justify-content:space-between"><h1>Mirror lessons</h1>)"
              R"(<a href="/admin/lessons" class="btn secondary">Back to lessons</a></div>)"
              R"~(<div class="window-body"><p style="color:var(--text-secondary)">Copy lessons from another Tamsel)~"
              R"( instance through its REST API. Mirroring a lesson that was mirrored before clears it here and)"
              R"( overrides it with the source's content, including images and attachments. The token is used for)"
              R"( these requests only and is never stored.</p>)"
              R"(<label>Instance URL <input type="url" name="url" placeholder="https://tamsel.example.org")"
              R"( required></label> )"
              R"(<label>Personal Access Token (admin token of that instance) <input type="password" name="token")"
              R"( class="mono" required autocomplete="off"></label>)"
              R"(<div class="row"><button type="submit" class="btn primary">Connect</button></div>)"
              R"(</div></form></div><div id="mirror-lessons"></div>)");
    });
}

void MirrorLessonsFragment(html::Writer& w, std::string_view baseURL, std::string_view csrfToken,
                           std::string_view remoteToken, std::span<const services::RemoteLesson> lessons) {
    // The form opens before the title and closes after the table, so the hidden fields and every
    // row's check box belong to the same post.
    w.raw(R"(<div class="window"><form hx-post="/admin/mirror" hx-target="#mirror-results" hx-swap="innerHTML")"
          R"( autocomplete="off"><div class="window-title"><h2>Lessons on )");
    w.text(baseURL).raw("</h2></div>");
    w.empty("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", csrfToken}}).raw(" ");
    w.empty("input", {{"type", "hidden"}, {"name", "url"}, {"value", baseURL}}).raw(" ");
    w.empty("input", {{"type", "hidden"}, {"name", "token"}, {"value", remoteToken}}).raw(" ");
    // Each branch closes its own window body, while the form and window are closed once after
    // both. Without lessons there is no submit button either.
    if (lessons.empty()) {
        w.raw(R"~(<div class="window-body"><p style="color:var(--text-secondary)">That instance has no lessons.</p>)~"
              R"(</div>)");
    } else {
        w.raw(R"(<div class="window-body flush" style="overflow-x:auto"><table class="admin-table"><thead><tr>)"
              R"(<th></th><th>Title</th><th>Status</th><th>Chapters</th><th>Here</th></tr></thead> <tbody>)");
        for (const auto& l : lessons) remoteLessonRow(w, l);
        w.raw(R"(</tbody></table></div><div class="window-body"><div class="row">)"
              R"(<button type="submit" class="btn primary">Mirror selected lessons</button></div></div>)");
    }
    // Kept outside the lesson form, so showing results leaves the list and its ticks in place for
    // another run.
    w.raw(R"(</form></div><div id="mirror-results"></div>)");
}

void MirrorResultsFragment(html::Writer& w, std::span<const services::MirrorResult> results,
                           std::span<const std::string> failures) {
    w.raw(R"(<div class="window"><div class="window-title"><h2>Mirror results</h2></div><div class="window-body">)");
    // Successes come first and failures after them, each group in run order: if lessons 5, 7 and 9
    // are run and 7 fails, the lines read 5, 9, 7.
    for (const auto& r : results) {
        w.raw("<p>").el("a", {{"href", editPath(r.LessonID)}, {"class", "link"}}, r.Title);
        w.raw(" \u2014 ").text(mirrorSummary(r)).raw("</p>");
    }
    for (const auto& failure : failures) w.el("p", {{"style", "color:var(--status-danger)"}}, failure);
    w.raw("</div></div>");
    // A single failure decides the notice, even when other lessons were mirrored; the count
    // appears only when nothing failed.
    if (!failures.empty())
        Toast(w, "danger", "Some lessons could not be mirrored.");
    else
        Toast(w, "info", "Mirrored " + itoa(static_cast<std::int64_t>(results.size())) + " lesson(s).");
}

std::string mirrorSummary(const services::MirrorResult& r) {
    std::string out = r.Created ? "created as a draft" : "overridden";
    // Counts are joined to fixed plural nouns, and zero counts are written too. An existing lesson
    // with 3 chapters, 2 images, no attachments and 1 missing image gives "overridden: 3 chapters,
    // 2 images, 0 attachments (1 images missing on the source were skipped)".
    out +=
        ": " + itoa(r.Chapters) + " chapters, " + itoa(r.Images) + " images, " + itoa(r.Attachments) + " attachments";
    if (r.MissingImages > 0) out += " (" + itoa(r.MissingImages) + " images missing on the source were skipped)";
    return out;
}

}  // namespace tamsel::web
