#pragma once
// Unwraps a result a test needs in order to go on; a failure throws, which
// GoogleTest reports with the error's text.

#include <stdexcept>
#include <utility>

#include "platform/error.hpp"

namespace tamsel::services::testing {

template <class T>
T must(platform::Result<T> r) {
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
}

inline void must(platform::Result<void> r) {
    if (!r) throw std::runtime_error(r.error().message());
}

}  // namespace tamsel::services::testing
