/*
 * Turns what a page handler has produced into an HTTP answer and reads the handler's path ids.
 * Both rendering functions let a component fill an html::Writer and then share one last step that
 * sets the headers and completes the body. Failures come down to plain-text errors, and only the
 * 500 path here writes a log entry. The remaining helpers keep no state and work on their
 * arguments alone.
 */
#include "web/frame.hpp"

#include <array>
#include <charconv>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "services/error_status.hpp"

namespace tamsel::web {

namespace {

// The page `w` holds ends the body, after whatever pieces it handed over.
void finishPage(http::Response& res, html::Writer& w) {
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    if (w.holdsSecret()) res.headers.set("Cache-Control", "no-store");
    // An empty body can take over the writer's buffer whole. Once pieces have been handed over,
    // setting the body would lose them, so the rest is appended.
    if (res.body.empty()) {
        res.setBody(w.take());
    } else {
        res.write(w.str());
    }
}

}  // namespace

void render(http::Response& res, html::ChildrenRef component, std::size_t sizeHint) {
    html::Writer w(sizeHint);
    component(w);
    finishPage(res, w);
}

void renderStreamed(http::Response& res, const http::Request& req, std::string_view message,
                    const std::function<platform::Result<void>(html::Writer&)>& component) {
    html::Writer w(16 * 1024);
    auto written = component(w);
    // Leaving before finishPage drops the text still held in `w` and keeps the HTML headers off
    // the error answer.
    if (!written) return serverError(res, req, message, written.error());
    finishPage(res, w);
}

void serverError(http::Response& res, const http::Request& req, std::string_view message, const platform::Error& err) {
    platform::log::error(message, {{"path", req.path}, {"method", req.method}, {"error", err}});
    res.error(500, message);
}

void notFound(http::Response& res) { res.error(404, "404 page not found"); }

void answerError(http::Response& res, const http::Request& req, std::string_view message, const platform::Error& err) {
    switch (services::errorStatus(err)) {
        case 404: return notFound(res);
        case 403: return res.error(403, "403 forbidden");
        case 409: return res.error(409, "409 conflict");
        default: return serverError(res, req, message, err);
    }
}

std::optional<std::int64_t> lessonIDParam(const http::Request& req) {
    return platform::parseInt64(req.pathValue("id"));
}

std::optional<std::int64_t> chapterIDParam(const http::Request& req) {
    return platform::parseInt64(req.pathValue("chapterId"));
}

std::optional<ChapterPathIDs> chapterPathIDs(const http::Request& req) {
    auto lesson = lessonIDParam(req);
    auto chapter = chapterIDParam(req);
    // Both ids are parsed before either is checked. An id of 0 or below still counts as present,
    // since only a failed parse gives an empty optional.
    if (!lesson || !chapter) return std::nullopt;
    return ChapterPathIDs{*lesson, *chapter};
}

std::string safeNext(std::string_view next) {
    // An empty `next` fails the first test and so also becomes "/".
    if (!next.starts_with('/') || next.starts_with("//")) return "/";
    // The bytes are read as unsigned so that those of UTF-8 text, 0x80 and up, do not turn
    // negative where char is signed and get refused as being below 0x20.
    for (unsigned char c : next)
        if (c < 0x20 || c == 0x7f || c == '\\') return "/";
    return std::string(next);
}

std::string safeNextEscaped(std::string_view next) { return platform::queryEscape(safeNext(next)); }

std::string itoa(std::int64_t n) { return std::to_string(n); }

std::string humanSize(std::int64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    std::int64_t d = 1024;
    int u = 0;
    // `m` is the size in whole units of `d`, and `u` indexes the unit letter. For 1536, m is 1,
    // the loop does not run and the result is "1.5 KiB"; for 1048576, m starts at 1024, one pass
    // makes d 1048576, and the result is "1.0 MiB". The limit of 4 keeps `u` inside "KMGTP", so
    // larger sizes stay in PiB. As `m` is truncated, 1048575 stays in KiB and rounds to "1024.0
    // KiB".
    for (std::int64_t m = n / 1024; m >= 1024 && u < 4; m /= 1024) {
        d *= 1024;
        ++u;
    }
    std::array<char, 32> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<double>(n) / static_cast<double>(d),
                                   std::chars_format::fixed, 1);
    (void)ec;  // at most 1024.0 fits
    std::string out(buf.data(), end);
    out += ' ';
    out += "KMGTP"[u];
    out += "iB";
    return out;
}

void writeJSON(http::Response& res, int status, const boost::json::value& value) {
    res.headers.set("Content-Type", "application/json");
    res.status = status;
    res.write(boost::json::serialize(value) + "\n");
}

}  // namespace tamsel::web
