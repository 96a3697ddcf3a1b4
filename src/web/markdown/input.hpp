#pragma once
// The chapter text as the converter reads it.

#include <string>
#include <string_view>

namespace tamsel::web::markdown {

// `in` with a leading byte-order mark dropped and invalid UTF-8 and NUL
// replaced by U+FFFD, so that every later stage may take the text as valid
// UTF-8 and point into it.
std::string normalizedText(std::string_view in);

}  // namespace tamsel::web::markdown
