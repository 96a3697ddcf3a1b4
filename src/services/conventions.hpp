#pragma once
// Helpers every service shares: the stored form of instants and random names.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "services/dbgen/dbtx.hpp"
#include "services/errors.hpp"

namespace tamsel::services {

// The current time as stored: RFC 3339 in UTC, whole seconds, "Z".
[[nodiscard]] std::string nowString(const platform::Clock& clock);

// A stored time; text that does not parse reads as 0001-01-01T00:00:00Z, so a
// damaged stamp shows as that instant and a damaged expiry counts as long past.
[[nodiscard]] platform::Instant mustParseTime(std::string_view stored);

// n random bytes in unpadded URL-safe Base64: 43 characters for 32 bytes
// (session ids, access tokens), 22 for 16 (image and attachment file names).
// The platform aborts the process when the random source fails, so there is no
// error to report.
[[nodiscard]] std::string randomID(std::size_t n);

// The row an operation is about: a missing row is ErrNotFound itself, any other
// failure is wrapped with the step ("get lesson: ...").
template <class T>
[[nodiscard]] platform::Result<T> subjectRow(platform::Result<T> row, std::string_view step) {
    if (row) return row;
    if (is(row.error(), dbgen::ErrNoRows)) return platform::fail(ErrNotFound);
    return wrapErr(step, row);
}

}  // namespace tamsel::services
