/*
 * Turns the command line into one sub-command call and its result into the exit status: main
 * passes the arguments to Run, and an error Run returns ends up in a single log line.
 */
#include "app/run.hpp"

#include "app/check.hpp"

#include <vector>

#include "platform/log.hpp"
#include "platform/memory_return.hpp"
#include "platform/strings.hpp"

namespace tamsel::app {

using platform::Error;
using platform::Result;

#ifndef TAMSEL_VERSION
// Used when the build defines no version of its own.
#define TAMSEL_VERSION "dev"
#endif

Result<void> runServe();

Result<void> Run(std::span<const std::string> args) {
    if (args.empty()) return platform::fail("usage: tamsel <serve|check>");
    if (args[0] == "serve") return runServe();
    if (args[0] == "check") return runCheck();
    return platform::fail("unknown subcommand " + platform::quote(args[0]) + ", expected serve or check");
}

int main(int argc, char** argv) {
    platform::tuneAllocator();
    std::vector<std::string> args;
    // Skips argv[0], so that args[0] in Run is the sub-command.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto r = Run(args);
    if (r) return 0;
    platform::log::error("exiting", {{"error", r.error()}, {"version", TAMSEL_VERSION}});
    return 1;
}

}  // namespace tamsel::app
