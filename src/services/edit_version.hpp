#pragma once
// The version an editing form was loaded with. It is a digest of exactly the
// fields that form edits, so every writer's change to them (another tab, the
// REST API, a mirror) moves it, while changes the form does not show (the
// reading order, an edit stamp) leave it alone; two saves within one second
// still get different versions.

#include <span>
#include <string>
#include <string_view>

#include "services/records.hpp"

namespace tamsel::services {

[[nodiscard]] std::string chapterVersion(std::string_view title, std::string_view body);
[[nodiscard]] std::string chapterVersion(const Chapter& chapter);

// `tags` in ascending order, as a lesson record holds them.
[[nodiscard]] std::string lessonSettingsVersion(std::string_view title, std::string_view prolog, bool isPublic,
                                                bool isPublished, std::span<const std::string> tags);
[[nodiscard]] std::string lessonSettingsVersion(const Lesson& lesson);

}  // namespace tamsel::services
