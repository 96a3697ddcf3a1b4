#pragma once
// Stored instants: UTC, whole seconds, RFC 3339 text with "Z", from
// 0001-01-01T00:00:00Z (the value an unparsable stored time reads as) to
// 9999-12-31T23:59:59Z, the last second a four-digit year can write.
//
// Instants are counted in seconds, never in the nanoseconds of
// std::chrono::system_clock, whose 64 bits end in April 2262: compare them
// only with Clock::now(), which is in seconds too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::platform {

using Instant = std::chrono::sys_seconds;

// 0001-01-01T00:00:00Z, the first instant.
Instant zeroInstant();
// 9999-12-31T23:59:59Z, the last instant.
Instant lastInstant();

// "2006-01-02T15:04:05Z". An instant outside the range is written as the
// nearest end of it, so that every text written reads back.
std::string formatRFC3339(Instant t);

// Parses RFC 3339 ("Z" or a numeric offset, optional fraction, which is
// truncated). nullopt when the text is not RFC 3339 or names an instant
// outside the range (a year-9999 time with a negative offset, say).
std::optional<Instant> parseRFC3339(std::string_view s);

// The stored-time rule: an unparsable text reads as zeroInstant().
Instant parseStoredTime(std::string_view s);

// "2006-01-02" calendar date in UTC, nullopt when malformed.
std::optional<Instant> parseDate(std::string_view s);
// The end of the day that starts at `day` (its midnight plus 24 hours); the
// last day of 9999 ends at lastInstant(), one second short, since its true
// end has a five-digit year.
Instant endOfDay(Instant day);
std::string formatDate(Instant t);

// A clock that tests can set; services hold one.
class Clock {
public:
    using Fn = std::function<Instant()>;
    Clock() = default;
    explicit Clock(Fn fn) : fn_(std::move(fn)) {}
    [[nodiscard]] Instant now() const;
    // Fixed clock for tests.
    static Clock fixed(Instant t) {
        return Clock([t] { return t; });
    }

private:
    Fn fn_;
};

}  // namespace tamsel::platform
