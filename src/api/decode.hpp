#pragma once
// Reading a JSON request body into a record: one JSON value from the start of
// the body; object keys matched to fields exactly, else ignoring letter case;
// unknown keys ignored; types strict; null leaves a field not given.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json_fields.hpp"
#include "platform/time.hpp"

namespace tamsel::api {

// Bodies are read no further than this; a longer one is refused with 413.
inline constexpr std::size_t maxJSONBodyBytes = 16u << 20;

inline constexpr platform::Sentinel ErrInvalidJSONBody{"invalid JSON body"};

// One field of a request record: its key, how a JSON value other than null
// is stored into it (false when the value has the wrong type), and what null
// does (an optional field becomes not given, a plain one stays as it is).
using BodyField = platform::JSONField;

BodyField textField(std::string_view key, std::string& out);
BodyField optTextField(std::string_view key, std::optional<std::string>& out);
BodyField optBoolField(std::string_view key, std::optional<bool>& out);
BodyField intField(std::string_view key, std::int64_t& out);
BodyField optIntListField(std::string_view key, std::optional<std::vector<std::int64_t>>& out);
BodyField optTextListField(std::string_view key, std::optional<std::vector<std::string>>& out);
BodyField timeField(std::string_view key, platform::Instant& out);
BodyField optTimeField(std::string_view key, std::optional<platform::Instant>& out);
BodyField optEmailField(std::string_view key, std::optional<std::string>& out);

// Stores one JSON value (an object, or null for no keys) into the fields.
// Fails with ErrInvalidJSONBody.
platform::Result<void> decodeValue(const boost::json::value& value, std::span<const BodyField> fields);

// Reads one JSON value from the body (at most maxJSONBodyBytes) and decodes it.
// Fails with ErrInvalidJSONBody, or with the platform's ErrBodyTooLarge.
platform::Result<void> decodeBody(platform::http::BodyReader& body, std::span<const BodyField> fields);

// decodeBody answering its failure itself: 400 "invalid JSON body" or 413.
bool readBodyFields(platform::http::Request& req, platform::http::Response& res, std::span<const BodyField> fields);

}  // namespace tamsel::api
