#pragma once
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamsel::app {

// The `check` sub-command: one GET of the health endpoint, 3 seconds at most.
platform::Result<void> runCheck();

// The health URL for a listen address. ":port" asks localhost; "host:port"
// asks that host, except that an unspecified host (empty, 0.0.0.0, ::) still
// means this machine.
std::string healthzURL(std::string_view addr);

}  // namespace tamsel::app
