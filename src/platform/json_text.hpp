#pragma once
#include <string>
#include <string_view>

namespace tamsel::platform {

// Appends `s` as a JSON string literal. '<', '>' and '&' stay as they are;
// control characters, quotes and backslashes are escaped; invalid UTF-8 becomes
// U+FFFD; U+2028 and U+2029 are escaped so the line stays valid JavaScript too.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace tamsel::platform
