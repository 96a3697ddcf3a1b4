/*
 * Converts between UTC instants in whole seconds and their RFC 3339 or calendar-date text. Parsing
 * checks the fields by fixed position, turns the date into a day count and adds the time of day;
 * formatting splits the seconds back into day and remainder and reverses the count. The arithmetic
 * is done here on the proleptic Gregorian calendar, with no use of the C library's time zone or
 * locale.
 */
#include "platform/time.hpp"

#include <cstdio>

namespace tamsel::platform {
namespace {

using std::chrono::days;
using std::chrono::seconds;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the year's end.
    y -= m <= 2;
    // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, where plain division
    // would give era 0 and a negative yoe.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
    // 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, through the same 400-year eras of 146097 days.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
    // next calendar year; the line below adds it.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static const unsigned dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : dim[m - 1];
}

// Wants exactly n ASCII digits inside s; out is written on success only.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Parses "YYYY-MM-DD" at the start of s into days since the epoch.
std::optional<std::int64_t> parseDay(std::string_view s) {
    int y, mo, d;
    // The length test must stand before s[4] and s[7] are read.
    if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    // The month is checked first because daysInMonth uses it as an array index.
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysInMonth(y, static_cast<unsigned>(mo)))
        return std::nullopt;
    return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
}

}  // namespace

Instant zeroInstant() { return Instant(seconds(daysFromCivil(1, 1, 1) * 86400)); }

std::string formatRFC3339(Instant t) {
    std::int64_t secs = t.time_since_epoch().count();
    // Rounds down, so the remainder is not negative before 1970: -1 gives day -1 and rem 86399,
    // which is 1969-12-31T23:59:59Z.
    std::int64_t day = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    std::int64_t rem = secs - day * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(day, y, m, d);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem % 3600 / 60),
                  static_cast<long long>(rem % 60));
    return buf;
}

std::string formatDate(Instant t) { return formatRFC3339(t).substr(0, 10); }

std::optional<Instant> parseRFC3339(std::string_view s) {
    auto day = parseDay(s);
    // Twenty characters is the shortest form, ending in "Z", so the fixed positions up to 18 can
    // be read below.
    if (!day || s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
    int hh, mm, ss;
    if (!digits(s, 11, 2, hh) || s[13] != ':' || !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss))
        return std::nullopt;
    // A leap second written as 60 is refused.
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        std::size_t j = i + 1;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        if (j == i + 1) return std::nullopt;
        i = j;  // fraction truncated: stored instants are whole seconds
    }
    if (i >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Text after the zone makes the whole string invalid.
    if (i != s.size()) return std::nullopt;
    // The offset is subtracted to reach UTC: 01:00+02:00 is 23:00Z of the day before.
    std::int64_t secs = *day * 86400 + hh * 3600 + mm * 60 + ss - offset;
    // An offset can carry the instant past year 0000 or 9999, where the text
    // we store it as has no four-digit year: such a time would not read back.
    if (secs < daysFromCivil(0, 1, 1) * 86400 || secs >= daysFromCivil(10000, 1, 1) * 86400) return std::nullopt;
    return Instant(seconds(secs));
}

Instant parseStoredTime(std::string_view s) {
    auto t = parseRFC3339(s);
    return t ? *t : zeroInstant();
}

std::optional<Instant> parseDate(std::string_view s) {
    // parseDay looks only at the start of the text, so the exact length is what refuses a trailing
    // time.
    if (s.size() != 10) return std::nullopt;
    auto day = parseDay(s);
    if (!day) return std::nullopt;
    return Instant(seconds(*day * 86400));
}

Instant Clock::now() const {
    // A default-constructed Clock has no function and reads the system clock, cut to seconds.
    if (fn_) return fn_();
    return std::chrono::time_point_cast<seconds>(std::chrono::system_clock::now());
}

}  // namespace tamsel::platform
