#pragma once
// Which stored images a chapter body links: every "/img/<name>.<ext>" where the
// name is made of A-Z, a-z, 0-9, "_" and "-" and the extension is one of the
// four stored ones in lower case. Not anchored, so links inside absolute URLs
// and longer paths count too.

#include <string>
#include <string_view>
#include <vector>

namespace tamsel::services {

// The linked file names, each once, in order of first appearance. A linear
// scan: bodies can be long, and nothing here may recurse per character.
[[nodiscard]] std::vector<std::string> imageRefs(std::string_view body);

}  // namespace tamsel::services
