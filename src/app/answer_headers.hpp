#pragma once
// Headers that every answer of their kind carries, whichever handler made it.

#include "platform/http.hpp"

namespace tamsel::app {

// HTML answers may not be framed by any page (clickjacking of the
// administration forms); images under /img/ and attachment downloads are never
// sniffed into another type by the browser.
void secureAnswer(const platform::http::Request& req, platform::http::Response& res);

}  // namespace tamsel::app
