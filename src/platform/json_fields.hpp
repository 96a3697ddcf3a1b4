#pragma once
// Decoding a JSON object into a record through a table of fields, the one rule
// every reader of outside JSON follows (request bodies, other instances'
// records, identity data): a key names a field exactly or, failing that,
// without regard to ASCII letter case; keys naming no field are ignored; later
// keys overwrite earlier ones; a value of the wrong type stops the decoding.

#include <functional>
#include <span>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace tamsel::platform {

struct JSONField {
    std::string_view key;
    // Stores a value other than null; false when it has the wrong type.
    std::function<bool(const boost::json::value&)> assign;
    // What null does; without one, null leaves the field as it was.
    std::function<void()> clear{};
};

// Stores the keys of `o` into the fields; false at the first value a field
// refuses (the fields before it are already stored).
[[nodiscard]] bool decodeJSONFields(const boost::json::object& o, std::span<const JSONField> fields);

// The same for any value: null decodes as an object without keys, and any
// other value but an object is refused.
[[nodiscard]] bool decodeJSONFields(const boost::json::value& v, std::span<const JSONField> fields);

}  // namespace tamsel::platform
