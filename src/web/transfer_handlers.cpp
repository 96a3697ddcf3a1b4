// Moving and copying ticked chapters to the end of another lesson. The
// services decide whether the target exists, differs from the source and
// whether the chapters belong to it; refusals keep the editor as it is and
// only show a notice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/user.hpp"
#include "platform/strings.hpp"
#include "services/chapter.hpp"
#include "services/duplicate.hpp"
#include "services/errors.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"
#include "web/toast.hpp"

namespace tamsel::web {

namespace {

struct ChapterTransfer {
    std::string actor;
    std::int64_t source = 0;
    std::vector<std::int64_t> chapters;  // as posted, duplicates kept
    std::int64_t target = 0;
};

// 422 with a danger notice; "HX-Reswap: none" keeps the editor untouched while
// the notice, being out of band, still lands in the notice region.
void transferToast(http::Response& res, std::string_view message) {
    res.status = 422;
    res.headers.set("HX-Reswap", "none");
    render(res, [&](html::Writer& w) { Toast(w, "danger", message); });
}

// The transfer the form asks for, or none when the request has been answered.
std::optional<ChapterTransfer> parseChapterTransfer(http::Request& req, http::Response& res) {
    const auto* user = requireAdmin(req, res);
    if (!user) return std::nullopt;
    ChapterTransfer t;
    t.actor = user->Sub;
    auto source = lessonIDParam(req);
    if (!source) {
        notFound(res);
        return std::nullopt;
    }
    t.source = *source;
    if (!req.parseForm()) {
        res.error(400, "bad form");
        return std::nullopt;
    }
    for (const auto& value : req.formValues("chapterId")) {
        auto id = platform::parseInt64(value);
        if (!id) {
            res.error(400, "bad chapter id");
            return std::nullopt;
        }
        t.chapters.push_back(*id);
    }
    if (t.chapters.empty()) {
        transferToast(res, "Tick at least one chapter first.");
        return std::nullopt;
    }
    auto targetText = req.formValue("targetLessonId");
    if (targetText.empty()) {
        transferToast(res, "Choose a target lesson first.");
        return std::nullopt;
    }
    auto target = platform::parseInt64(targetText);
    if (!target) {
        res.error(400, "bad lesson id");
        return std::nullopt;
    }
    t.target = *target;
    return t;
}

// Answers the service's verdict: a refusal notice, a 500, or the source
// lesson's editor with its first remaining chapter active, the panel out of
// band and a notice counting the ids posted (not what the service made of
// repeated ones).
void finishChapterTransfer(const Handlers& h, http::Request& req, http::Response& res,
                           const platform::Result<void>& result, std::string_view verb, const ChapterTransfer& t) {
    if (!result) {
        if (is(result.error(), services::ErrInvalidMove))
            return transferToast(res, "The chapters are already in that lesson.");
        if (is(result.error(), services::ErrNotFound))
            return transferToast(res, "A chapter or the lesson no longer exists.");
        return serverError(res, req, "failed to " + std::string(verb) + " chapters", result.error());
    }
    h.renderChapterEditorSplit(req, res, t.source, 0);
    if (res.status != 200) return;  // the editor could not be read back; that answer stands
    auto count = itoa(static_cast<std::int64_t>(t.chapters.size()));
    std::string message = (verb == "copy" ? "Copied " : "Moved ") + count + " chapter(s) to the other lesson.";
    render(res, [&](html::Writer& w) { Toast(w, "info", message); });
}

}  // namespace

void Handlers::HandleChapterMoveTo(http::Request& req, http::Response& res) const {
    auto t = parseChapterTransfer(req, res);
    if (!t) return;
    finishChapterTransfer(*this, req, res, Chapters.MoveChaptersToLesson(t->source, t->chapters, t->target, t->actor),
                          "move", *t);
}

void Handlers::HandleChapterCopyTo(http::Request& req, http::Response& res) const {
    auto t = parseChapterTransfer(req, res);
    if (!t) return;
    finishChapterTransfer(*this, req, res, Duplicates.CopyChapters(t->source, t->chapters, t->target, t->actor), "copy",
                          *t);
}

}  // namespace tamsel::web
