#pragma once
// Reading another instance's REST API answers into our own records. The API
// writes the records' JSON keys, so decoding is their mirror image, with the
// leniency of a general JSON reader: a key matches a field exactly or, failing
// that, without regard to ASCII letter case; keys no field has are ignored;
// null leaves a field empty. What is there must be well formed, though: a
// value of the wrong type, an integer with a fraction or outside 64 bits, or
// a time that is not RFC 3339 text fails the whole answer, whether or not the
// caller uses that field.

#include <vector>

#include <boost/json/fwd.hpp>

#include "services/records.hpp"

namespace tamsel::services {

// Each returns false when the value does not decode; `out` is then unspecified.
// A top-level null is an empty record or an empty list.
[[nodiscard]] bool decodeRemote(const boost::json::value& v, Lesson& out);
[[nodiscard]] bool decodeRemote(const boost::json::value& v, std::vector<Lesson>& out);
[[nodiscard]] bool decodeRemote(const boost::json::value& v, std::vector<Chapter>& out);
[[nodiscard]] bool decodeRemote(const boost::json::value& v, std::vector<Attachment>& out);

}  // namespace tamsel::services
