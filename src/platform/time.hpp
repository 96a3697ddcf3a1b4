#pragma once
// Stored instants: UTC, whole seconds, RFC 3339 text with "Z". An instant can
// reach back to 0001-01-01T00:00:00Z, the value an unparsable stored time reads as.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::platform {

using Instant = std::chrono::sys_seconds;

// 0001-01-01T00:00:00Z.
Instant zeroInstant();

// "2006-01-02T15:04:05Z".
std::string formatRFC3339(Instant t);

// Parses RFC 3339 ("Z" or a numeric offset, optional fraction, which is
// truncated). nullopt when the text is not RFC 3339.
std::optional<Instant> parseRFC3339(std::string_view s);

// The stored-time rule: an unparsable text reads as zeroInstant().
Instant parseStoredTime(std::string_view s);

// "2006-01-02" calendar date in UTC, nullopt when malformed.
std::optional<Instant> parseDate(std::string_view s);
std::string formatDate(Instant t);

// A clock that tests can set; services hold one.
class Clock {
public:
    using Fn = std::function<Instant()>;
    Clock() = default;
    explicit Clock(Fn fn) : fn_(std::move(fn)) {}
    [[nodiscard]] Instant now() const;
    // Fixed clock for tests.
    static Clock fixed(Instant t) { return Clock([t] { return t; }); }

private:
    Fn fn_;
};

}  // namespace tamsel::platform
