#pragma once
#include <span>
#include <string>

#include "platform/error.hpp"

namespace tamsel::app {

// Process entry: runs the sub-command named by the first argument and turns
// its error into the "exiting" line and exit status 1.
int main(int argc, char** argv);

// Dispatches on the first argument ("serve" or "check").
platform::Result<void> Run(std::span<const std::string> args);

}  // namespace tamsel::app
