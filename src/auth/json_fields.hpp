#pragma once
// Lenient decoding of JSON objects into records, the way the system's JSON
// reader treats identity data: a key names a field exactly or, failing that,
// without regard to ASCII letter case; later keys overwrite earlier ones; other
// keys are ignored; null leaves a string as it was and empties a list; a value
// of the wrong type fails.

#include <boost/json/fwd.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tamsel::auth {

// Calls `set` with the index into `fields` and the value of every key of `o`
// that names one of the fields; stops at the first error `set` returns.
platform::Result<void> forEachField(const boost::json::object& o, std::span<const std::string_view> fields,
                                    const std::function<platform::Result<void>(std::size_t, const boost::json::value&)>& set);

// A string field (null changes nothing).
platform::Result<void> decodeString(const boost::json::value& v, std::string_view field, std::string& out);
// A list of strings (empty for null; a null element reads as "").
platform::Result<void> decodeStringList(const boost::json::value& v, std::string_view field,
                                        std::vector<std::string>& out);

// "object", "array", "string", "number", "bool" or "null".
std::string_view jsonKind(const boost::json::value& v);

}  // namespace tamsel::auth
