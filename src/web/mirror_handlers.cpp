// Mirroring lessons from another instance, for administrators. Both posts
// come from htmx forms; a refusal answers 422 with a notice alone, which
// empties the form's target while the notice shows.

#include <cstdint>
#include <memory>
#include <optional>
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

// Lists and runs wait for the other instance on a lane of their own, a few at
// once; one asked beyond that is told so at once instead of waiting.
constexpr std::size_t mirrorLaneThreads = 4;

std::unique_ptr<platform::Lane> NewMirrorLane() {
    return std::make_unique<platform::Lane>("mirror", mirrorLaneThreads, 0);
}

namespace {

const std::string laneBusy = "Too many mirror requests are under way; try again shortly.";

}  // namespace

void Handlers::HandleMirrorConnect(http::Request& req, http::Response& res) const {
    if (!requireAdmin(req, res)) return;
    if (!req.parseForm()) return res.error(400, "bad form");
    res.headers.set("Cache-Control", "no-store");
    struct Outcome {
        std::string url, token;
        std::optional<platform::Result<std::vector<services::RemoteLesson>>> lessons;
    };
    auto out = std::make_shared<Outcome>(
        Outcome{.url = std::string(req.formValue("url")), .token = std::string(req.formValue("token")), .lessons = {}});
    req.park(
        res,
        [this, out](std::shared_ptr<http::Wakeup> wake) {
            // The platform tells handlers of a client that went away only
            // through the Wakeup; a list is short, so it runs to its end.
            auto job = [this, out, wake] {
                out->lessons = Mirror->ListRemote(std::stop_token{}, out->url, out->token);
                wake->resume();
            };
            if (!mirrorLane_->submit(std::move(job))) wake->resume();
        },
        [this, out](http::Request& q, http::Response& s) {
            if (!out->lessons) return refuse(s, "warning", laneBusy);
            if (!*out->lessons) return mirrorError(s, q, out->lessons->error());
            auto base = Mirror->NormalizeMirrorURL(out->url).value_or("");
            render(s, [&](html::Writer& w) {
                MirrorLessonsFragment(w, base, csrfTokenFor(q), out->token, **out->lessons);
            });
        });
}

void Handlers::HandleMirror(http::Request& req, http::Response& res) const {
    const auto* admin = requireAdmin(req, res);
    if (!admin) return;
    if (!req.parseForm()) return res.error(400, "bad form");
    res.headers.set("Cache-Control", "no-store");
    struct Outcome {
        std::string actor, url, token, path;
        std::vector<std::int64_t> ids;
        bool ran = false;
        std::vector<services::MirrorResult> results;
        std::vector<std::string> failures;
    };
    auto out = std::make_shared<Outcome>();
    for (const auto& value : req.formValues("lessonId")) {
        auto id = platform::parseInt64(value);
        if (!id) return res.error(400, "bad lesson id");
        out->ids.push_back(*id);
    }
    if (out->ids.empty()) return refuse(res, "warning", "Tick at least one lesson to mirror.");
    out->actor = admin->Sub;
    out->url = std::string(req.formValue("url"));
    out->token = std::string(req.formValue("token"));
    out->path = req.path;

    req.park(
        res,
        [this, out](std::shared_ptr<http::Wakeup> wake) {
            auto job = [this, out, wake] {
                out->ran = true;
                for (auto id : out->ids) {
                    // The administrator has gone: the lessons not begun stay as they are.
                    if (wake->abandoned()) break;
                    auto result = Mirror->Mirror(std::stop_token{}, out->actor, out->url, out->token, id);
                    if (result) {
                        out->results.push_back(std::move(*result));
                        continue;
                    }
                    // One line per failed run with its cause (the token is in
                    // no error): at error level for this instance's own
                    // faults, else a warning.
                    platform::log::write(
                        isMirrorUserError(result.error()) ? platform::log::Level::Warn : platform::log::Level::Error,
                        "failed to mirror lesson",
                        {{"path", out->path}, {"remote_lesson_id", id}, {"error", result.error()}});
                    out->failures.push_back("Remote lesson " + itoa(id) + ": " + mirrorMessage(result.error()));
                }
                wake->resume();
            };
            if (!mirrorLane_->submit(std::move(job))) wake->resume();
        },
        [out](http::Request&, http::Response& s) {
            if (!out->ran)
                for (auto id : out->ids) out->failures.push_back("Remote lesson " + itoa(id) + ": " + laneBusy);
            render(s, [&](html::Writer& w) { MirrorResultsFragment(w, out->results, out->failures); });
        });
}

}  // namespace tamsel::web
