/*
 * Forwards to the platform's time and random functions, so that services write instants and random
 * names in one form.
 */
#include "services/conventions.hpp"

#include "platform/crypto.hpp"

namespace tamsel::services {

std::string nowString(const platform::Clock& clock) { return platform::formatRFC3339(clock.now()); }

platform::Instant mustParseTime(std::string_view stored) { return platform::parseStoredTime(stored); }

std::string randomID(std::size_t n) { return platform::randomID(n); }

}  // namespace tamsel::services
