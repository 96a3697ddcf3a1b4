#pragma once
// The small request frame every page handler uses: rendering a component,
// answering errors, reading numeric path ids, the safe "next" path and a few
// formatting helpers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/links.hpp"
#include "web/html.hpp"

namespace tamsel::web {

namespace http = platform::http;

// Writes `component` into the answer as HTML. The status stays whatever the
// handler set before (200 when it set none); "Cache-Control: no-store" is
// added when the component wrote a secret. The page is written into one
// buffer of at least `sizeHint` bytes, which then becomes the answer's body.
void render(http::Response& res, html::ChildrenRef component, std::size_t sizeHint = 16 * 1024);

// As render, for a page that reads what it shows while it is written, and may
// hand pieces of itself to the body on the way: when `component` fails,
// nothing it wrote is sent, and the answer is serverError with `message`.
void renderStreamed(http::Response& res, const http::Request& req, std::string_view message,
                    const std::function<platform::Result<void>(html::Writer&)>& component);

// Logs `message` at ERROR with path, method and error, then answers 500 with
// the same message as plain text.
void serverError(http::Response& res, const http::Request& req, std::string_view message, const platform::Error& err);

// 404 "404 page not found" in plain text.
void notFound(http::Response& res);

// A failed service call: the status its kind answers with on both front ends
// (services/error_status.hpp), in plain text ("404 page not found" for a
// lesson, chapter, user or attachment that is missing or not to be seen), else
// serverError with `message`.
void answerError(http::Response& res, const http::Request& req, std::string_view message, const platform::Error& err);

// The path ids of the page routes ({id} and {chapterId}): base-10 signed
// 64-bit integers, nothing else.
std::optional<std::int64_t> lessonIDParam(const http::Request& req);
std::optional<std::int64_t> chapterIDParam(const http::Request& req);

// Both path ids of a chapter route, or none when either does not parse.
struct ChapterPathIDs {
    std::int64_t lesson = 0;
    std::int64_t chapter = 0;
};
std::optional<ChapterPathIDs> chapterPathIDs(const http::Request& req);

// `next` when it is a local path ("/..." but not "//..."), else "/". A text
// holding a backslash or a control character is refused too: browsers treat
// "/\host" and "/<TAB>/host" as a link to another host.
std::string safeNext(std::string_view next);
// safeNext(next) escaped as a URL query component.
std::string safeNextEscaped(std::string_view next);

std::string itoa(std::int64_t n);

// "1023 B", "1.1 KiB", ... up to PiB, one decimal.
std::string humanSize(std::int64_t bytes);

// A JSON answer: Content-Type "application/json", the status, the value and a
// line break.
void writeJSON(http::Response& res, int status, const boost::json::value& value);

}  // namespace tamsel::web
