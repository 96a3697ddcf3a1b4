#pragma once
// Small text helpers whose exact behaviour other parts of the system rely on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::platform {

// Double-quoted text for messages: \" and \\, the C escapes \a \b \f \n \r \t
// \v, \xNN (lower-case hex) for other control bytes, DEL and each byte of
// invalid UTF-8; valid UTF-8 is kept as it is.
std::string quote(std::string_view s);

// Decimal signed 64-bit integer: optional single leading '+' or '-', then digits
// only. Nothing else (no spaces, no base prefix, no separators).
std::optional<std::int64_t> parseInt64(std::string_view s);

// "1","t","T","TRUE","true","True" / "0","f","F","FALSE","false","False".
std::optional<bool> parseBool(std::string_view s);

// URL query component escaping: unreserved bytes kept, space as '+', others %XX.
std::string queryEscape(std::string_view s);
// URL path segment escaping (space as %20, '/' escaped).
std::string pathEscape(std::string_view s);
// Undoes queryEscape ('+' is a space). nullopt on a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);
// Undoes percent-escapes only ('+' stays). nullopt on a malformed escape.
std::optional<std::string> pathUnescape(std::string_view s);

// Lexical path cleaning of slash-separated paths: collapses "//", removes ".",
// resolves ".." and drops a trailing slash; "" becomes ".".
std::string cleanPath(std::string_view p);

// Joins path elements with '/' and cleans the result; empty elements are skipped.
std::string joinPath(std::initializer_list<std::string_view> parts);

bool equalFoldASCII(std::string_view a, std::string_view b);
std::string toLowerASCII(std::string_view s);
std::string trimSpace(std::string_view s);
std::vector<std::string> splitString(std::string_view s, char sep);

// Replaces CR and LF so a value can never start a new header line.
std::string headerSafe(std::string_view v);

bool validUTF8(std::string_view s);

// Appends the UTF-8 form of code point `c` (at most U+10FFFF; the caller has
// already replaced surrogates).
void appendUTF8(std::string& out, char32_t c);
// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t utf8SeqLen(std::string_view s, std::size_t i);

}  // namespace tamsel::platform
