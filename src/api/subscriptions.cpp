// Subscription and progress operations: always the caller's own progress.
#include "api/auth.hpp"
#include "api/json.hpp"
#include "api/problem.hpp"
#include "api/records.hpp"
#include "api/server.hpp"
#include "services/subscription.hpp"

namespace tamsel::api {
namespace {

// The read, subscribe and complete operations all answer with this one shape, so a client can
// refresh its view of the progress from any of them.
boost::json::value subscriptionJSON(const services::Subscription& s) {
    return toJSON(toAPISubscription(s.Status, s.CompletedChapterIDs));
}

}  // namespace

void Server::GetLessonSubscription(Req& req, Res& res, std::int64_t lessonId) {
    // Without a caller, the operation ends here and the service is never reached. The caller comes
    // from the request's authentication, not from a path parameter.
    auto caller = requireUser(req, res);
    if (!caller) return;
    auto sub = Subscriptions->Get(*caller, lessonId);
    if (!sub) return writeError(res, sub.error());
    writeJSON(res, 200, subscriptionJSON(*sub));
}

void Server::CreateLessonSubscription(Req& req, Res& res, std::int64_t lessonId) {
    auto caller = requireUser(req, res);
    if (!caller) return;
    auto sub = Subscriptions->Subscribe(*caller, lessonId);
    if (!sub) return writeError(res, sub.error());
    writeJSON(res, 201, subscriptionJSON(*sub));
}

void Server::AbandonLessonSubscription(Req& req, Res& res, std::int64_t lessonId) {
    auto caller = requireUser(req, res);
    if (!caller) return;
    // Success carries no subscription, so the answer is a bare 204 instead of JSON.
    auto abandoned = Subscriptions->Abandon(*caller, lessonId);
    if (!abandoned) return writeError(res, abandoned.error());
    res.status = 204;
}

void Server::CompleteChapter(Req& req, Res& res, std::int64_t lessonId, std::int64_t chapterId) {
    auto caller = requireUser(req, res);
    if (!caller) return;
    // The service returns the subscription itself, so the answer shows the progress without a
    // second read.
    auto sub = Subscriptions->CompleteChapter(*caller, lessonId, chapterId);
    if (!sub) return writeError(res, sub.error());
    writeJSON(res, 200, subscriptionJSON(*sub));
}

}  // namespace tamsel::api
