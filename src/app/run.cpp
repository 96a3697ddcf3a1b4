#include "app/run.hpp"

#include "app/check.hpp"

#include <malloc.h>

#include <vector>

#include "platform/log.hpp"
#include "platform/strings.hpp"

namespace tamsel::app {

using platform::Error;
using platform::Result;

#ifndef TAMSEL_VERSION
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
    // A page render allocates and frees buffers of a few hundred kilobytes on
    // many threads; with glibc's defaults each one is a fresh mapping or a trim
    // of its arena, and page faults then cost more than the render itself.
    // Buffers of megabytes (an uploaded image read whole) are rare and each
    // costs far more than its faults; they get a mapping of their own, so that
    // what a burst of them took goes back when they are freed. An arena keeps
    // as much free at its top as an ordinary render reuses, and gives back
    // what a large one (a chapter of MiBs rendered or stored) left beyond
    // that: only that free, or malloc_trim, shrinks a thread's arena, and
    // malloc_trim leaves its top alone (platform/memory_return.hpp trims the
    // rest after large work).
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto r = Run(args);
    if (r) return 0;
    platform::log::error("exiting", {{"error", r.error()}, {"version", TAMSEL_VERSION}});
    return 1;
}

}  // namespace tamsel::app
