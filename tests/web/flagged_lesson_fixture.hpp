#pragma once
// The administrator fixture with lessons of chosen visibility, for the pages
// whose answers depend on who may see a lesson.

#include <cstdint>
#include <string_view>

#include "admin_fixture.hpp"

namespace tamsel::web::test {

class FlaggedLessonTest : public AdminWebTest {
protected:
    // A lesson without chapters (so its page renders instead of redirecting)
    // with the two flags set.
    std::int64_t lessonFlagged(bool isPublic, bool isPublished, std::string_view title = "Lesson") {
        auto id = lessonWith(title, 0);
        services::LessonPatch patch;
        patch.IsPublic = isPublic;
        patch.IsPublished = isPublished;
        EXPECT_TRUE(lessons_->Update(id, "admin-1", patch));
        return id;
    }
};

}  // namespace tamsel::web::test
