#pragma once
// Reading JSON that comes from outside the process (request bodies, the users
// file, other instances, identity providers). Nesting is bounded: the reader
// itself keeps its own stack, but the values it builds are taken apart
// recursively, so a document nested without end must be refused, not read.
// 512 levels leave room for every real document and keep the recursion small.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

namespace tamsel::platform {

inline constexpr std::size_t maxJSONDepth = 512;

// The options for a parser of outside input (a stream parser, say).
[[nodiscard]] boost::json::parse_options outsideJSONOptions();

// Parses `text` as one JSON document with those options; on failure `ec` is
// set and a null value returned.
[[nodiscard]] boost::json::value parseOutsideJSON(std::string_view text, boost::system::error_code& ec);

// The failure in words: "nested deeper than 512 levels" for too deep a
// document, the parser's own text for every other.
[[nodiscard]] std::string jsonErrorText(const boost::system::error_code& ec);

}  // namespace tamsel::platform
