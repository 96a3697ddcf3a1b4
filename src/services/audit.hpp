#pragma once
// Names for audit lines. Audit lines name their subjects by id and title and the
// acting user by id ("actor") and display name ("actor_name"). The names are
// read after the write, on the service's own handle; a lookup that fails for
// any reason gives "" and never fails the operation.

#include <cstdint>
#include <string>
#include <string_view>

#include "services/dbgen/queries.hpp"

namespace tamsel::services {

[[nodiscard]] std::string userNameOrEmpty(const dbgen::Queries& q, std::string_view userID);
[[nodiscard]] std::string lessonTitleOrEmpty(const dbgen::Queries& q, std::int64_t lessonID);
[[nodiscard]] std::string chapterTitleOrEmpty(const dbgen::Queries& q, std::int64_t chapterID);

}  // namespace tamsel::services
