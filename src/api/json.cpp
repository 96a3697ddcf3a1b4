/*
 * Turns Boost.JSON values into response bodies. One recursive encoder produces the text for single
 * answers and for lists, so strings are escaped alike in both. A single answer is encoded in full
 * before the response is touched. A list collects text in a current piece, moves full pieces into
 * a vector, and fills in the response only in finish, which must come once, after the last record.
 */
#include "api/json.hpp"

#include <utility>

#include <boost/json.hpp>

#include "platform/json_text.hpp"

namespace tamsel::api {
namespace {

// Appends to `out` and calls itself for nested values, so call depth follows the nesting. Members
// are written in stored order, which lets callers fix the key order by the order they insert.
void encode(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; return;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
        case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
        case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
        case boost::json::kind::double_: out += boost::json::serialize(v); return;
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            platform::appendJSONString(out, {s.data(), s.size()});
            return;
        }
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                encode(out, e);
            }
            out += ']';
            return;
        }
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, e] : v.get_object()) {
                if (!first) out += ',';
                first = false;
                platform::appendJSONString(out, {key.data(), key.size()});
                out += ':';
                encode(out, e);
            }
            out += '}';
            return;
        }
    }
}

// Pieces below glibc's mapping threshold (platform::tuneAllocator), so that
// a list reuses what the arena's last one left; large enough that a list of
// tens of megabytes is a few hundred writes' worth of segments.
constexpr std::size_t kListPiece = 256 << 10;

}  // namespace

void JSONListBody::add(const boost::json::value& record) {
    // A full piece is closed by the next call, so it can exceed kListPiece by its last record. The
    // spare quarter makes room for that: with 262144 + 65536 bytes reserved, a piece at 262000
    // takes a 60000-byte record without growing.
    if (piece_.size() >= kListPiece) pieces_.emplace_back(std::exchange(piece_, {}));
    if (piece_.capacity() < kListPiece) piece_.reserve(kListPiece + kListPiece / 4);
    piece_ += empty_ ? '[' : ',';
    empty_ = false;
    encode(piece_, record);
}

// With no record added the opening bracket was never written, so both are supplied here. The
// pieces move into the response, which leaves this object spent.
void JSONListBody::finish(platform::http::Response& res) {
    piece_ += empty_ ? "[]\n" : "]\n";
    pieces_.emplace_back(std::move(piece_));
    res.headers.set("Content-Type", "application/json");
    res.status = 200;
    res.body = std::move(pieces_);
}

std::string encodeJSON(const boost::json::value& value) {
    std::string out;
    encode(out, value);
    return out;
}

void writeJSONAs(platform::http::Response& res, int status, std::string_view contentType,
                 const boost::json::value& value) {
    std::string body = encodeJSON(value);
    body += '\n';
    res.headers.set("Content-Type", contentType);
    res.status = status;
    res.setBody(std::move(body));
}

void writeJSON(platform::http::Response& res, int status, const boost::json::value& value) {
    writeJSONAs(res, status, "application/json", value);
}

void writeSecretJSON(platform::http::Response& res, int status, const boost::json::value& value) {
    // Survives the call below because writeJSONAs sets no header but Content-Type.
    res.headers.set("Cache-Control", "no-store");
    writeJSON(res, status, value);
}

}  // namespace tamsel::api
