/*
 * Writes the administrator's attachment panel as HTML, with one table row per attachment and a
 * file input for uploads. The delete buttons and the input send htmx requests whose answers
 * replace the element with the id attachment-section, so the outermost element must keep that id
 * for the controls to go on working. The limit in the text and the one in the refusal message both
 * pass through humanSize and therefore read alike.
 */
#include "web/attachments.hpp"

#include "platform/strings.hpp"
#include "web/frame.hpp"
#include "web/profile.hpp"
#include "web/toast.hpp"

namespace tamsel::web {

namespace {

// Only fixed markup goes through raw; the filename, size and time are passed to el as values.
void attachmentRow(html::Writer& w, const services::Attachment& attachment) {
    // One path serves both the download link and the deletion; the HTTP method, GET or DELETE,
    // tells them apart.
    auto path = attachment.Path();
    w.raw("<tr><td>");
    w.el("a", {{"href", path}, {"class", "link"}, html::flag("download")}, attachment.Filename);
    w.raw("</td>");
    w.el("td", {{"class", "mono"}}, humanSize(attachment.SizeBytes));
    w.el("td", {{"class", "mono"}}, minuteTime(attachment.UploadedAt));
    w.raw(R"(<td class="actions-cell">)");
    w.el("button",
         {{"type", "button"},
          {"class", "btn destructive"},
          {"hx-delete", path},
          {"hx-confirm", "Delete " + platform::quote(attachment.Filename) + "? This can't be undone."},
          {"hx-target", "#attachment-section"},
          {"hx-swap", "outerHTML"}},
         "Delete");
    w.raw("</td></tr>");
}

}  // namespace

void AttachmentsSection(html::Writer& w, std::int64_t lessonID, std::span<const services::Attachment> attachments,
                        std::int64_t maxBytes, std::string_view message) {
    w.raw(R"(<div class="form-panel" id="attachment-section"><h2>Attachments</h2>)"
          R"~(<p style="color:var(--text-secondary)">Files listed for download alongside this lesson's chapters, )~"
          R"(to anyone who can read the lesson. Any file type, up to )");
    w.text(humanSize(maxBytes));
    w.raw(" each.</p>");
    if (attachments.empty()) {
        w.raw(R"~(<p style="color:var(--text-secondary)">No attachments yet.</p>)~");
    } else {
        // The wrapper lets a wide table scroll sideways instead of stretching the panel.
        w.raw(R"(<div style="overflow-x:auto"><table class="admin-table"><thead><tr>)"
              R"(<th>File</th><th>Size</th><th>Uploaded</th><th></th></tr></thead> <tbody>)");
        for (const auto& attachment : attachments) attachmentRow(w, attachment);
        w.raw("</tbody></table></div>");
    }
    // The file input is visually hidden, so this label, tied to it by id, is the button people
    // click to open the file chooser.
    w.raw(R"~(<div class="row" style="align-items:center;margin-top:var(--sp-3)">)~"
          R"(<label for="attachment-file" class="btn primary">Upload file</label> )");
    // Choosing a file starts the upload at once through the change trigger. The name "file" must
    // match the field the upload handler reads, and the multipart encoding is what sends the
    // file's content.
    w.empty("input", {{"type", "file"},
                      {"id", "attachment-file"},
                      {"name", "file"},
                      {"class", "visually-hidden"},
                      {"hx-post", platform::linkPath("/lessons/", lessonID, "/attachments")},
                      {"hx-trigger", "change"},
                      {"hx-encoding", "multipart/form-data"},
                      {"hx-target", "#attachment-section"},
                      {"hx-swap", "outerHTML"},
                      {"hx-indicator", "#attachment-upload-indicator"}});
    w.raw(R"( <span id="attachment-upload-indicator" class="htmx-indicator">Uploading…</span></div>)");
    // The notice lies inside the panel, so the next swap removes it.
    if (!message.empty()) Toast(w, "danger", message);
    w.raw("</div>");
}

std::string attachmentTooLargeMessage(std::int64_t maxBytes) {
    return "The file is too large — attachments can be at most " + humanSize(maxBytes) + ".";
}

}  // namespace tamsel::web
