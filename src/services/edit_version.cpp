#include "services/edit_version.hpp"

#include "platform/crypto.hpp"

namespace tamsel::services {

namespace {

// Each field with its length in front, so that no two different field lists
// give the same text.
void field(std::string& out, std::string_view value) {
    out += std::to_string(value.size());
    out += ':';
    out += value;
}

// 128 bits of SHA-256 in hex: enough that a stale form never matches by chance.
std::string digest(const std::string& fields) { return platform::sha256Hex(fields).substr(0, 32); }

}  // namespace

std::string chapterVersion(std::string_view title, std::string_view body) {
    std::string fields;
    field(fields, title);
    field(fields, body);
    return digest(fields);
}

std::string chapterVersion(const Chapter& chapter) { return chapterVersion(chapter.Title, chapter.Body); }

std::string lessonSettingsVersion(std::string_view title, std::string_view prolog, bool isPublic, bool isPublished,
                                  std::span<const std::string> tags) {
    std::string fields;
    field(fields, title);
    field(fields, prolog);
    field(fields, isPublic ? "1" : "0");
    field(fields, isPublished ? "1" : "0");
    for (const auto& tag : tags) field(fields, tag);
    return digest(fields);
}

std::string lessonSettingsVersion(const Lesson& lesson) {
    return lessonSettingsVersion(lesson.Title, lesson.Prolog, lesson.IsPublic, lesson.IsPublished, lesson.Tags);
}

}  // namespace tamsel::services
