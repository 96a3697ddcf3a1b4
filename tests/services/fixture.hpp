#pragma once
// A migrated database and data directory with every service of this module
// built over it, a clock the test moves by hand, and a signed-up user "u1".

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/time.hpp"
#include "services/attachment.hpp"
#include "services/chapter.hpp"
#include "services/errors.hpp"
#include "services/image.hpp"
#include "services/lesson.hpp"
#include "services/session.hpp"
#include "services/user.hpp"
#include "support/testdb.hpp"

namespace tamsel::services::testing {

inline platform::Instant at(std::string_view rfc3339) { return *platform::parseRFC3339(rfc3339); }

// Captured log lines without their "time" key, so they compare as whole texts.
inline std::vector<std::string> linesWithoutTime(const platform::log::Capture& cap) {
    std::vector<std::string> out;
    for (auto line : cap.lines()) {
        while (!line.empty() && line.back() == '\n') line.pop_back();
        const std::string head = "{\"time\":\"";
        if (line.starts_with(head)) {
            auto end = line.find("\",", head.size());
            if (end != std::string::npos) line = "{" + line.substr(end + 2);
        }
        out.push_back(line);
    }
    return out;
}

inline std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// The error's text, or "<no error>" for a success.
template <class T>
std::string errorText(const platform::Result<T>& r) {
    return r ? std::string("<no error>") : r.error().message();
}

inline constexpr std::int64_t testAttachmentLimit = 16;

class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() {
        auto u = users.Upsert("u1", "ann@example.com", "Ann");
        if (!u) throw std::runtime_error(u.error().message());
    }

    void advance(std::chrono::seconds d) { *now += d; }
    [[nodiscard]] std::string imgDir() const { return db.dataDir() + "/img"; }
    [[nodiscard]] std::string attachmentDir() const { return db.dataDir() + "/attachments"; }

    // A lesson with `n` chapters titled "C1".."Cn", created by u1.
    Lesson lessonWithChapters(std::string_view title, int n, std::vector<std::int64_t>* ids = nullptr) {
        auto l = lessons.Create("u1", title, "");
        EXPECT_TRUE(l) << l.error().message();
        for (int i = 1; i <= n; ++i) {
            auto c = chapters.Create(l->ID, "u1", "C" + std::to_string(i), "body " + std::to_string(i));
            EXPECT_TRUE(c) << c.error().message();
            if (ids) ids->push_back(c->ID);
        }
        return *l;
    }

    platform::log::Capture quiet;  // keeps the audit lines of set-up out of the test output
    tamsel::testing::TestDB db;
    std::shared_ptr<platform::Instant> now = std::make_shared<platform::Instant>(at("2024-05-01T09:30:00Z"));
    platform::Clock clock{[n = now] { return *n; }};
    dbgen::Queries q = db.queries();
    ImageService images = NewImageService(db.queries(), imgDir(), clock);
    AttachmentService attachments = NewAttachmentService(db.queries(), attachmentDir(), testAttachmentLimit, clock);
    LessonService lessons = NewLessonService(db.pool(), db.queries(), images, attachments, clock);
    ChapterService chapters = NewChapterService(db.pool(), db.queries(), images, clock);
    UserService users = NewUserService(db.queries(), clock);
    SessionService sessions = NewSessionService(db.queries(), clock);
};

}  // namespace tamsel::services::testing
