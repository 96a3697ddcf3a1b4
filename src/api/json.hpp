#pragma once
// JSON answers: every record is encoded whole before the status is set, so a
// failed encoding can never leave a status line without its body.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/http.hpp"

namespace tamsel::api {

// One JSON document: keys in the order the value holds them, texts through the
// platform's escaper (invalid UTF-8 becomes U+FFFD, so the output is always JSON).
[[nodiscard]] std::string encodeJSON(const boost::json::value& value);

// Answers `value` with "application/json" and the status; the body ends with a newline.
void writeJSON(platform::http::Response& res, int status, const boost::json::value& value);

// The same for an answer that holds a secret in clear (a new token, voucher
// codes), with "Cache-Control: no-store" so that no cache keeps it.
void writeSecretJSON(platform::http::Response& res, int status, const boost::json::value& value);

// A JSON array answered 200 in pieces of the body: what an answer of S bytes
// costs beyond the records it is made from is S, the piece being written and
// one record's tree, and the records are released as they are written (see
// writeJSONList), so a list costs about its size once, never a tree, a text
// and a copy of it together.
class JSONListBody {
public:
    void add(const boost::json::value& record);
    // Sets the status, the type and the body (the array's records, then "]\n").
    void finish(platform::http::Response& res);

private:
    std::vector<platform::http::BodySegment> pieces_;
    std::string piece_;
    bool empty_ = true;
};

// The same with another JSON media type (problem documents).
void writeJSONAs(platform::http::Response& res, int status, std::string_view contentType,
                 const boost::json::value& value);

}  // namespace tamsel::api
