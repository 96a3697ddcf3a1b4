#pragma once
#include <span>
#include <string>

#include "platform/error.hpp"

namespace tamsel::app {

// Process entry: installs nothing but the logger's default sink, runs the
// sub-command and turns an error into the "exiting" line and status 1.
int main(int argc, char** argv);

// Dispatches on the first argument ("serve" or "check").
platform::Result<void> Run(std::span<const std::string> args);

}  // namespace tamsel::app
