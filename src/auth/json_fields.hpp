#pragma once
// Decoding identity data (the users file, token claims, provider answers) with
// platform::decodeJSONFields: null leaves a string as it was and empties a
// list; a value of the wrong type fails with a text naming the field.

#include <boost/json/fwd.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json_fields.hpp"

namespace tamsel::auth {

// Fields of platform::decodeJSONFields that say why they refuse a value: the
// text of decodeString or decodeStringList lands in `err`.
platform::JSONField stringField(std::string_view key, std::string& out, platform::Error& err);
platform::JSONField stringListField(std::string_view key, std::vector<std::string>& out, platform::Error& err);

// Decodes `o` into fields made by the two above, failing with the error the
// refusing field left in `err`.
platform::Result<void> decodeFields(const boost::json::object& o, std::span<const platform::JSONField> fields,
                                    platform::Error& err);

// A string field (null changes nothing).
platform::Result<void> decodeString(const boost::json::value& v, std::string_view field, std::string& out);
// A list of strings (empty for null; a null element reads as "").
platform::Result<void> decodeStringList(const boost::json::value& v, std::string_view field,
                                        std::vector<std::string>& out);

// "object", "array", "string", "number", "bool" or "null".
std::string_view jsonKind(const boost::json::value& v);

}  // namespace tamsel::auth
