#include "platform/error.hpp"

namespace tamsel::app {

platform::Result<void> runServe() { return platform::fail("serve: not built yet"); }
platform::Result<void> runCheck() { return platform::fail("check: not built yet"); }

}  // namespace tamsel::app
