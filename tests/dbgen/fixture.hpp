/*
 * Gives statement tests a database that already holds a few related rows. googletest builds a new
 * fixture object for every test and runs SetUp before the body, so the ids stored here belong to
 * that test's own TestDB. The helpers write through the same Queries object the tests use; when a
 * write fails they record a test failure and hand back a default value, so the body still runs.
 */
#pragma once
// Rows most statement tests need: two users and a lesson with two chapters.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/testdb.hpp"

namespace tamsel::services::dbgen {

// The error of a failed result, nullopt on success: lets a table of cases over
// statements of different result types share one column.
template <class T>
std::optional<platform::Error> errorOf(const platform::Result<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

class DbgenTest : public ::testing::Test {
protected:
    // One day apart and all in the same UTC format, so comparing them as text gives the order in
    // time.
    static constexpr const char* kT0 = "2026-01-01T10:00:00Z";
    static constexpr const char* kT1 = "2026-01-02T10:00:00Z";
    static constexpr const char* kT2 = "2026-01-03T10:00:00Z";

    // The order matters: lessons and chapters name u1 as their editor and foreign keys refuse
    // unknown users, and a chapter needs the id of its lesson.
    void SetUp() override {
        user("u1", "Ada");
        user("u2", "bob");
        lessonID = lesson("First", 0, 0, kT0).ID;
        chapterA = chapter(lessonID, "A").ID;
        chapterB = chapter(lessonID, "B").ID;
    }

    User user(const std::string& id, const std::string& name) {
        auto u = q.UpsertUser(
            {.ID = id, .Email = id + "@example.org", .DisplayName = name, .CreatedAt = kT0, .UpdatedAt = kT0});
        // EXPECT and not ASSERT, because a fatal googletest assertion can only be used in a
        // function returning void.
        EXPECT_TRUE(u) << u.error().message();
        return u.value_or(User{});
    }

    // The flags are 0 or 1. createdAt also becomes the last edit time, and it decides the lesson's
    // place in lists sorted newest first.
    Lesson lesson(const std::string& title, std::int64_t isPublic, std::int64_t isPublished, const char* createdAt) {
        auto l = q.CreateLesson({.Title = title,
                                 .Prolog = "p",
                                 .IsPublic = isPublic,
                                 .IsPublished = isPublished,
                                 .ChapterOrder = "[]",
                                 .LastEditedBy = "u1",
                                 .LastEditedAt = createdAt,
                                 .CreatedAt = createdAt});
        EXPECT_TRUE(l) << l.error().message();
        return l.value_or(Lesson{});
    }

    // Adds the row only; the lesson's ChapterOrder stays "[]".
    Chapter chapter(std::int64_t lesson, const std::string& title) {
        auto c = q.CreateChapter({.LessonID = lesson,
                                  .Title = title,
                                  .Body = "# " + title,
                                  .LastEditedBy = "u1",
                                  .LastEditedAt = kT0,
                                  .CreatedAt = kT0});
        EXPECT_TRUE(c) << c.error().message();
        return c.value_or(Chapter{});
    }

    // How many rows `table` holds, counted on the pool.
    std::int64_t count(const std::string& table) {
        // A table name cannot be a bound parameter, so it is joined into the text. Pass only fixed
        // names.
        auto r = db.pool().QueryRow("SELECT COUNT(*) FROM " + table, {});
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->int64(0) : -1;
    }

    // Must stay above q: members are initialised in declaration order, and q is made from db.
    testing::TestDB db;
    Queries q = db.queries();
    std::int64_t lessonID = 0, chapterA = 0, chapterB = 0;
};

}  // namespace tamsel::services::dbgen
