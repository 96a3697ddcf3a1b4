#pragma once
// The answer status of the service error kinds that the pages and the API
// answer alike: the pages with a plain-text body, the API with a problem. A
// failure of no kind here is the server's own (500) unless the handler answers
// it in its own terms first.

#include <array>

#include "platform/error.hpp"
#include "services/errors.hpp"

namespace tamsel::services {

struct ErrorStatus {
    const platform::Sentinel* kind;
    int status;
};

// In order of precedence, for an error that wraps more than one of them.
inline constexpr std::array kErrorStatuses{
    ErrorStatus{&ErrNotFound, 404},
    ErrorStatus{&ErrForbidden, 403},
    ErrorStatus{&ErrConflict, 409},
};

// The status of the first kind of kErrorStatuses that `err` wraps, 500 for none.
inline int errorStatus(const platform::Error& err) {
    for (const auto& entry : kErrorStatuses)
        if (is(err, *entry.kind)) return entry.status;
    return 500;
}

}  // namespace tamsel::services
