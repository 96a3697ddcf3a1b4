#pragma once
// A lesson's reading order: the JSON array of chapter ids stored on the lesson
// row. Nothing keeps it equal to the lesson's chapters: it may repeat ids, name
// chapters of other lessons or no chapter, and leave chapters unnamed. Every
// read and write of it goes through these functions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "services/dbgen/queries.hpp"

namespace tamsel::services {

// "[]" gives an empty list; anything but a JSON array of 64-bit integers fails
// with "decode chapter order: ...".
[[nodiscard]] platform::Result<std::vector<std::int64_t>> decodeChapterOrder(std::string_view stored);

// Compact JSON: [12,9,15].
[[nodiscard]] std::string encodeChapterOrder(std::span<const std::int64_t> order);

// Writes the new order on the lesson as read by the caller (title, prolog and
// flags unchanged) through the caller's transaction, stamping the lesson as
// last edited by `actor` now.
[[nodiscard]] platform::Result<void> persistChapterOrder(const dbgen::Queries& tx, std::span<const std::int64_t> order,
                                                         std::string_view actor, const dbgen::Lesson& lesson,
                                                         const platform::Clock& clock);

}  // namespace tamsel::services
