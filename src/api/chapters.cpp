// Chapter operations and the lesson visibility gate.
#include <utility>

#include "api/auth.hpp"
#include "api/json.hpp"
#include "api/problem.hpp"
#include "api/records.hpp"
#include "api/server.hpp"
#include "services/chapter.hpp"
#include "services/errors.hpp"
#include "services/lesson.hpp"

namespace tamsel::api {

bool Server::checkLessonVisible(const Req& req, Res& res, std::int64_t lessonId) const {
    // The lesson is fetched only to learn whether this viewer may see it; the value itself is
    // dropped, and the service makes the decision.
    auto lesson = Lessons->Get(lessonId, viewerFromContext(req));
    if (!lesson) {
        // The answer is written here, so a caller that gets false must return without writing
        // anything more.
        writeError(res, lesson.error());
        return false;
    }
    return true;
}

void Server::ListChapters(Req& req, Res& res, std::int64_t lessonId) {
    if (!checkLessonVisible(req, res, lessonId)) return;
    // ListByLesson is given no viewer, so the gate above is the only place in this operation where
    // the caller's rights are considered.
    auto chapters = Chapters->ListByLesson(lessonId);
    if (!chapters) return writeError(res, chapters.error());
    writeJSONList(res, std::move(*chapters), toAPIChapter);
}

void Server::CreateChapter(Req& req, Res& res, std::int64_t lessonId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    ChapterCreate body;
    if (!readBody(req, res, body)) return;
    // Only an empty title is refused here; one made of blanks passes this check.
    if (body.title.empty()) return writeBadRequest(res, "title is required");
    // A body text that was not given is passed on as empty text.
    auto chapter = Chapters->Create(lessonId, *actor, body.title, body.body.value_or(""));
    if (!chapter) return writeError(res, chapter.error());
    writeJSON(res, 201, toJSON(toAPIChapter(*chapter)));
}

void Server::GetChapter(Req& req, Res& res, std::int64_t lessonId, std::int64_t chapterId) {
    if (!checkLessonVisible(req, res, lessonId)) return;
    // The gate cleared only lessonId, so it goes along with chapterId instead of the chapter being
    // asked for by its own id alone.
    auto chapter = Chapters->Get(lessonId, chapterId);
    if (!chapter) return writeError(res, chapter.error());
    writeJSON(res, 200, toJSON(toAPIChapter(*chapter)));
}

void Server::UpdateChapter(Req& req, Res& res, std::int64_t lessonId, std::int64_t chapterId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    ChapterUpdate body;
    if (!readBody(req, res, body)) return;
    // Title and body are handed over just as decoded; unlike CreateChapter, there is no check for
    // an empty title here.
    auto updated = Chapters->Update(lessonId, chapterId, *actor, body.title, body.body);
    if (!updated) return writeError(res, updated.error());
    writeJSON(res, 200, toJSON(toAPIChapter(updated->value)));
}

void Server::DeleteChapter(Req& req, Res& res, std::int64_t lessonId, std::int64_t chapterId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    auto deleted = Chapters->Delete(lessonId, chapterId, *actor);
    if (!deleted) return writeError(res, deleted.error());
    // A 204 answer carries no content, so only the status is set.
    res.status = 204;
}

void Server::MoveChapterToLesson(Req& req, Res& res, std::int64_t lessonId, std::int64_t chapterId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    ChapterMove body;
    if (!readBody(req, res, body)) return;
    // The path names the lesson the chapter is in now, the request body the one it should go to.
    auto moved = Chapters->MoveToLesson(lessonId, chapterId, body.targetLessonId, *actor);
    if (!moved) {
        // This error is picked out before the general writeError so that clients get the distinct
        // "invalid-move" problem.
        if (is(moved.error(), services::ErrInvalidMove))
            return writeProblem(res, 400, "Bad request", "the chapter is already in that lesson", "invalid-move");
        return writeError(res, moved.error());
    }
    writeJSON(res, 200, toJSON(toAPIChapter(*moved)));
}

}  // namespace tamsel::api
