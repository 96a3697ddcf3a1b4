/*
 * Reads a request body as one JSON value and stores its members into typed variables described by
 * a list of fields. The field builders tie a key to a caller's variable by reference, so those
 * variables must outlive the decoding. decodeBody first parses under the size limit with
 * readValue, then stores with decodeValue; readBodyFields adds the HTTP answer for a failure.
 */
#include "api/decode.hpp"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "api/email.hpp"
#include "api/problem.hpp"
#include "platform/json_read.hpp"

namespace tamsel::api {
namespace json = boost::json;
namespace {

bool readText(const json::value& v, std::string& out) {
    if (!v.is_string()) return false;
    // The length is passed explicitly, so a text containing a NUL character is kept whole.
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
}

// Integers only: a fraction, an exponent form or a value beyond int64 is refused.
bool readInt(const json::value& v, std::int64_t& out) {
    // Boost.JSON holds 5.0 and 5e0 as double and 9223372036854775808 as an unsigned integer, so
    // is_int64 is false for all three.
    if (!v.is_int64()) return false;
    out = v.get_int64();
    return true;
}

bool readTime(const json::value& v, platform::Instant& out) {
    if (!v.is_string()) return false;
    auto t = platform::parseRFC3339({v.get_string().data(), v.get_string().size()});
    if (!t) return false;
    out = *t;
    return true;
}

// An array whose null elements read as the zero value.
template <class T, class Read>
bool readList(const json::value& v, std::vector<T>& out, Read read) {
    if (!v.is_array()) return false;
    out.clear();
    for (const auto& e : v.get_array()) {
        T item{};
        // [1,null,3] reads as 1, 0, 3, while [1,"x"] refuses the whole list. On refusal out keeps
        // the elements read so far, which is harmless as long as callers pass a temporary, as
        // optional() does.
        if (!e.is_null() && !read(e, item)) return false;
        out.push_back(std::move(item));
    }
    return true;
}

template <class T, class Read>
BodyField optional(std::string_view key, std::optional<T>& out, Read read) {
    return {key,
            [&out, read](const json::value& v) {
                // Reading into a local first leaves the caller's variable as it was when the type
                // is wrong.
                T value{};
                if (!read(v, value)) return false;
                out = std::move(value);
                return true;
            },
            [&out] { out.reset(); }};
}

platform::Result<json::value> readValue(platform::http::BodyReader& body) {
    json::stream_parser parser({}, platform::outsideJSONOptions());
    std::array<char, 16384> buf{};
    std::size_t total = 0;
    json::error_code ec;
    while (!parser.done()) {
        auto n = body.read(buf);
        if (!n) {
            if (is(n.error(), platform::http::ErrBodyTooLarge)) return platform::fail(n.error());
            // Any other read failure is reported just like broken JSON.
            return platform::fail(ErrInvalidJSONBody);
        }
        if (*n == 0) {
            // Zero bytes mean the body has ended, and finish decides whether the value is
            // complete. A body of 12 is accepted only here, because more digits could have
            // followed; an empty body or {"a" fails.
            parser.finish(ec);
            if (ec) return platform::fail(ErrInvalidJSONBody);
            break;
        }
        // Only what lies within the limit is parsed; a value still open there is too large.
        std::size_t take = std::min(*n, maxJSONBodyBytes - total);
        // The total never passes the limit, so the subtraction above cannot wrap.
        total += take;
        // write_some stops after the first complete value without complaining about what follows,
        // so {"a":1} xyz is accepted. Plain write would refuse it.
        parser.write_some(buf.data(), take, ec);
        if (ec) return platform::fail(ErrInvalidJSONBody);
        // The limit is 16777216 bytes. With 16777000 already taken, a chunk of 16384 gives take =
        // 216; if the value is still open after those, the body is too large. A value that closes
        // within them is accepted.
        if (!parser.done() && take < *n) return platform::fail(platform::http::ErrBodyTooLarge);
    }
    return parser.release();
}

}  // namespace

BodyField textField(std::string_view key, std::string& out) {
    return {key, [&out](const json::value& v) { return readText(v, out); }};
}
BodyField optTextField(std::string_view key, std::optional<std::string>& out) { return optional(key, out, readText); }
BodyField optBoolField(std::string_view key, std::optional<bool>& out) {
    return optional(key, out, [](const json::value& v, bool& b) {
        if (!v.is_bool()) return false;
        b = v.get_bool();
        return true;
    });
}
BodyField intField(std::string_view key, std::int64_t& out) {
    return {key, [&out](const json::value& v) { return readInt(v, out); }};
}
// An empty array gives a list that is present but empty, while null gives no list at all.
BodyField optIntListField(std::string_view key, std::optional<std::vector<std::int64_t>>& out) {
    return optional(key, out,
                    [](const json::value& v, std::vector<std::int64_t>& l) { return readList(v, l, readInt); });
}
BodyField optTextListField(std::string_view key, std::optional<std::vector<std::string>>& out) {
    return optional(key, out,
                    [](const json::value& v, std::vector<std::string>& l) { return readList(v, l, readText); });
}
BodyField timeField(std::string_view key, platform::Instant& out) {
    return {key, [&out](const json::value& v) { return readTime(v, out); }};
}
BodyField optTimeField(std::string_view key, std::optional<platform::Instant>& out) {
    return optional(key, out, readTime);
}
BodyField optEmailField(std::string_view key, std::optional<std::string>& out) {
    return optional(key, out, [](const json::value& v, std::string& email) {
        if (!v.is_string()) return false;
        // Only the bare address is stored: Name <local@domain> becomes local@domain.
        auto addr = parseMailbox({v.get_string().data(), v.get_string().size()});
        if (!addr) return false;
        email = std::move(*addr);
        return true;
    });
}

platform::Result<void> decodeValue(const json::value& value, std::span<const BodyField> fields) {
    if (!platform::decodeJSONFields(value, fields)) return platform::fail(ErrInvalidJSONBody);
    return platform::ok();
}

platform::Result<void> decodeBody(platform::http::BodyReader& body, std::span<const BodyField> fields) {
    // TRY passes the read error on unchanged, which lets readBodyFields tell a body that is too
    // large from invalid JSON.
    auto value = TRY(readValue(body));
    return decodeValue(value, fields);
}

bool readBodyFields(platform::http::Request& req, platform::http::Response& res, std::span<const BodyField> fields) {
    auto decoded = decodeBody(*req.body, fields);
    if (decoded) return true;
    if (is(decoded.error(), platform::http::ErrBodyTooLarge))
        writeBodyTooLarge(res);
    else
        writeBadRequest(res, "invalid JSON body");
    return false;
}

}  // namespace tamsel::api
