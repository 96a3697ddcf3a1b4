#pragma once

#include <istream>
#include <memory>

#include "platform/error.hpp"
#include "platform/multipart.hpp"

namespace tamsel::api {

// The part's content as a stream, from memory or from its spooled file, so an
// upload is passed on without another copy.
platform::Result<std::unique_ptr<std::istream>> openPart(const platform::http::FilePart& part);

}  // namespace tamsel::api
