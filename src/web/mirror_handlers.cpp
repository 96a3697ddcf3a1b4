// Mirroring lessons from another instance, for administrators. Both posts
// come from htmx forms; a refusal answers 422 with a notice alone, which
// empties the form's target while the notice shows.

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "auth/user.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "services/errors.hpp"
#include "services/mirror.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"
#include "web/layout.hpp"
#include "web/mirror_page.hpp"
#include "web/toast.hpp"

namespace tamsel::web {

namespace {

// Failures the administrator can act on (the address, the token, the other
// instance, the limits of a run), as opposed to faults of this instance.
bool isMirrorUserError(const platform::Error& err) {
    for (const auto* kind :
         {&services::ErrInvalidMirrorURL, &services::ErrMirrorHostNotAllowed, &services::ErrMirrorUnreachable,
          &services::ErrMirrorTokenRejected, &services::ErrMirrorUnexpectedResponse, &services::ErrAttachmentTooLarge,
          &services::ErrMirrorBusy, &services::ErrMirrorTooManyRuns, &services::ErrMirrorLimit})
        if (is(err, *kind)) return true;
    return false;
}

// What follows "<sentinel text>: " in an error made by mirrorDetail.
std::string detailOf(const platform::Error& err, const platform::Sentinel& kind) {
    std::string_view text = err.message();
    auto at = text.find(std::string(kind.text) + ": ");
    return at == std::string_view::npos ? std::string() : std::string(text.substr(at + kind.text.size() + 2));
}

std::string mirrorMessage(const platform::Error& err) {
    if (is(err, services::ErrInvalidMirrorURL)) return "The instance URL is not valid (https is required).";
    if (is(err, services::ErrMirrorHostNotAllowed))
        return "That address is private or local and mirroring from it is not allowed.";
    if (is(err, services::ErrMirrorTokenRejected)) return "The instance rejected the token.";
    if (is(err, services::ErrMirrorBusy))
        return "This lesson is being mirrored by another run; try again once it is done.";
    if (is(err, services::ErrMirrorTooManyRuns))
        return "Too many mirror runs are under way (" + detailOf(err, services::ErrMirrorTooManyRuns) +
               "); try again shortly.";
    if (is(err, services::ErrMirrorLimit))
        return "The lesson is larger than this instance mirrors: " + detailOf(err, services::ErrMirrorLimit) + ".";
    if (is(err, services::ErrMirrorRunOutOfTime)) return "The run timed out: it took longer than a run may take.";
    if (is(err, services::ErrMirrorTimedOut)) return "The instance timed out: it did not answer in time.";
    if (is(err, services::ErrMirrorCutOff)) return "The answer of the instance was cut off.";
    if (is(err, services::ErrMirrorUnreachable)) return "The instance could not be reached.";
    if (is(err, services::ErrAttachmentTooLarge)) return "An attachment is larger than this instance allows.";
    if (is(err, services::ErrMirrorUnexpectedResponse)) return "The instance returned an unexpected response.";
    return "Unexpected error while mirroring.";
}

// 422 with nothing but the notice.
void refuse(http::Response& res, std::string_view kind, std::string_view message) {
    res.status = 422;
    render(res, [&](html::Writer& w) { Toast(w, kind, message); });
}

// The connect post's answer to a failure: a notice for the administrator's
// errors, a 500 for this instance's own.
void mirrorError(http::Response& res, const http::Request& req, const platform::Error& err) {
    if (isMirrorUserError(err)) {
        platform::log::warn("failed to list remote lessons", {{"path", req.path}, {"error", err}});
        return refuse(res, "danger", mirrorMessage(err));
    }
    serverError(res, req, "failed to list remote lessons", err);
}

}  // namespace

void Handlers::HandleMirrorPage(http::Request& req, http::Response& res) const {
    const auto* admin = requireAdmin(req, res);
    if (!admin) return;
    render(res, [&](html::Writer& w) { MirrorPage(w, csrfTokenFor(req), navUserFrom(admin)); });
}

void Handlers::HandleMirrorConnect(http::Request& req, http::Response& res) const {
    if (!requireAdmin(req, res)) return;
    if (!req.parseForm()) return res.error(400, "bad form");
    res.headers.set("Cache-Control", "no-store");
    auto url = req.formValue("url");
    auto token = req.formValue("token");
    // The platform gives handlers no signal of a client that went away.
    auto lessons = Mirror->ListRemote(std::stop_token{}, url, token);
    if (!lessons) return mirrorError(res, req, lessons.error());
    auto base = Mirror->NormalizeMirrorURL(url).value_or("");
    render(res, [&](html::Writer& w) { MirrorLessonsFragment(w, base, csrfTokenFor(req), token, *lessons); });
}

void Handlers::HandleMirror(http::Request& req, http::Response& res) const {
    const auto* admin = requireAdmin(req, res);
    if (!admin) return;
    if (!req.parseForm()) return res.error(400, "bad form");
    res.headers.set("Cache-Control", "no-store");
    auto url = req.formValue("url");
    auto token = req.formValue("token");
    std::vector<std::int64_t> ids;
    for (const auto& value : req.formValues("lessonId")) {
        auto id = platform::parseInt64(value);
        if (!id) return res.error(400, "bad lesson id");
        ids.push_back(*id);
    }
    if (ids.empty()) return refuse(res, "warning", "Tick at least one lesson to mirror.");

    std::vector<services::MirrorResult> results;
    std::vector<std::string> failures;
    for (auto id : ids) {
        auto result = Mirror->Mirror(std::stop_token{}, admin->Sub, url, token, id);
        if (result) {
            results.push_back(std::move(*result));
            continue;
        }
        // One line per failed run with its cause (the token is in no error):
        // at error level for this instance's own faults, else a warning.
        platform::log::write(
            isMirrorUserError(result.error()) ? platform::log::Level::Warn : platform::log::Level::Error,
            "failed to mirror lesson", {{"path", req.path}, {"remote_lesson_id", id}, {"error", result.error()}});
        failures.push_back("Remote lesson " + itoa(id) + ": " + mirrorMessage(result.error()));
    }
    render(res, [&](html::Writer& w) { MirrorResultsFragment(w, results, failures); });
}

}  // namespace tamsel::web
