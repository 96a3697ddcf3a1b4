/*
 * Each lookup reads one row by id and keeps a single text from it, turning an unsuccessful result
 * into an empty string so callers can use it inside a log call.
 */
#include "services/audit.hpp"

namespace tamsel::services {

std::string userNameOrEmpty(const dbgen::Queries& q, std::string_view userID) {
    auto u = q.GetUser(userID);
    return u ? u->DisplayName : std::string();
}

std::string lessonTitleOrEmpty(const dbgen::Queries& q, std::int64_t lessonID) {
    auto l = q.GetLesson(lessonID);
    return l ? l->Title : std::string();
}

std::string chapterTitleOrEmpty(const dbgen::Queries& q, std::int64_t chapterID) {
    auto c = q.GetChapter(chapterID);
    return c ? c->Title : std::string();
}

}  // namespace tamsel::services
