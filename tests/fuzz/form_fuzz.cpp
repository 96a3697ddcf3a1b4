// What a request carries besides its body's multipart parts: the request
// target, the Cookie header and a URL-encoded form body.
//
// Input: the target up to the first '\n', the Cookie value up to the next,
// then the body. Whatever decodes must decode to the same values once it is
// written out again by our own encoders.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/http.hpp"
#include "platform/strings.hpp"

namespace {

namespace http = tamsel::platform::http;
namespace platform = tamsel::platform;

using Form = std::map<std::string, std::vector<std::string>>;

Form postForm(std::string body, std::string_view rawQuery, bool& ok) {
    http::Request req;
    req.method = "POST";
    req.headers.set("Content-Type", "application/x-www-form-urlencoded");
    req.rawQuery = std::string(rawQuery);
    http::StringBody reader(std::move(body));
    req.body = &reader;
    ok = req.parseForm().has_value();
    return req.postForm();
}

std::string encode(const Form& form) {
    std::string out;
    for (const auto& [key, values] : form)
        for (const auto& v : values) {
            if (!out.empty()) out += '&';
            out += platform::queryEscape(key) + '=' + platform::queryEscape(v);
        }
    return out;
}

void checkTarget(std::string_view target) {
    http::Request req;
    if (!req.setTarget(target)) return;
    FUZZ_CHECK(!req.path.empty());
    // Query values answer the same through each accessor.
    for (const auto& pair : platform::splitString(req.rawQuery, '&')) {
        auto key = platform::queryUnescape(pair.substr(0, pair.find('=')));
        if (!key || pair.find(';') != std::string::npos) continue;
        auto all = req.queryAll(*key);
        auto first = req.query(*key);
        FUZZ_CHECK(all.empty() == !first.has_value());
        if (first) FUZZ_CHECK(*first == all.front());
    }
}

void checkCookies(std::string_view header) {
    http::Request req;
    req.headers.set("Cookie", header);
    auto cookies = req.cookies();
    std::string again;
    for (const auto& [name, value] : cookies) {
        FUZZ_CHECK(http::isToken(name));
        if (!again.empty()) again += "; ";
        http::Cookie c;
        c.name = name;
        c.value = value;
        again += http::formatSetCookie(c);
    }
    http::Request echo;
    echo.headers.set("Cookie", again);
    FUZZ_CHECK(echo.cookies() == cookies);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [target, rest] = tamsel::fuzz::firstLine(tamsel::fuzz::text(data, size));
    auto [cookie, body] = tamsel::fuzz::firstLine(rest);
    checkTarget(target);
    checkCookies(cookie);

    bool ok = false;
    Form form = postForm(std::string(body), target, ok);
    bool okAgain = false;
    Form again = postForm(encode(form), "", okAgain);
    FUZZ_CHECK(okAgain);
    FUZZ_CHECK(again == form);

    for (std::string_view s : {target, cookie, body}) {
        FUZZ_CHECK(platform::queryUnescape(platform::queryEscape(s)) == s);
        FUZZ_CHECK(platform::pathUnescape(platform::pathEscape(s)) == s);
    }
    return 0;
}
