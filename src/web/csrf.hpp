#pragma once
// The same-origin test of state-changing browser requests.

#include "platform/http.hpp"

namespace tamsel::web {

// The Origin header (or, when it is empty, the Referer) parsed as a URL must
// name exactly the request's Host, port included, byte for byte; the scheme
// and path are not compared.
bool originAllowed(const platform::http::Request& req);

}  // namespace tamsel::web
