/*
 * Saves deflated pages under the digest of their chapter text, then checks when a load returns
 * them and when a sweep removes them. Stores opened on one directory with different version
 * strings share its files, and both tests build on that. The second test takes its set of live
 * texts from chapter rows in a test database, so it covers the path from chapter bodies through
 * chapterTextKeys to Sweep.
 */
#include "services/page_store.hpp"
#include "services/chapter_text_keys.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/crypto.hpp"
#include "support/testdb.hpp"

namespace tamsel::services {
namespace {

namespace fs = std::filesystem;

// Path of a text's page: the file is named by the hex digest, while Save and Load take the raw
// digest as key. The version is not part of the name, so two versions' pages of one text occupy
// the same file.
std::string fileOf(const PageStore& store, std::string_view text) {
    return store.dir() + "/" + platform::sha256Hex(text);
}

TEST(PageStore, KeepsAPageOfThisVersionAndRefusesOneThatDoesNotCheck) {
    const std::string dir = tamsel::testing::makeTempDir() + "/pages";
    auto store = PageStore::Open(dir, "v1");
    ASSERT_TRUE(store) << store.error().message();
    const std::string key = platform::sha256("chapter text");
    ASSERT_TRUE((*store)->Save(key, "deflated bytes", 1234));
    auto page = (*store)->Load(key);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->deflated, "deflated bytes");
    // The size is returned as it was given to Save; it is not the length of the 14 deflated bytes.
    EXPECT_EQ(page->size, 1234u);
    EXPECT_FALSE((*store)->Load(platform::sha256("another text")));

    // Another version's page is not this one's, and stays for that version to read.
    auto other = PageStore::Open(dir, "v2");
    ASSERT_TRUE(other);
    EXPECT_FALSE((*other)->Load(key));
    EXPECT_TRUE((*store)->Load(key));

    // Damage of any byte of the file is found, and the file goes.
    const std::string path = fileOf(**store, "chapter text");
    const auto whole = fs::file_size(path);
    // Samples a byte near the start, one in the middle and the last one.
    for (std::uintmax_t at : {std::uintmax_t{3}, whole / 2, whole - 1}) {
        // Saved afresh in each round, because the load of the damaged file in the round before
        // removed it.
        ASSERT_TRUE((*store)->Save(key, "deflated bytes", 1234));
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // Flips a single bit, so the file keeps its length and the damage must be found from the
        // content.
        bytes[at] ^= 0x20;
        // The temporary stream is flushed and closed at the end of this statement, before Load
        // reads the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_FALSE((*store)->Load(key)) << at;
        EXPECT_FALSE(fs::exists(path)) << at;
    }
}

TEST(PageStore, ASweepRemovesThePagesOfTextsNoChapterHoldsAndNoNewerOnes) {
    tamsel::testing::TestDB db;
    auto q = db.queries();
    constexpr const char* kT0 = "2024-01-01T00:00:00Z";
    ASSERT_TRUE(
        q.UpsertUser({.ID = "u1", .Email = "u1@example.org", .DisplayName = "U", .CreatedAt = kT0, .UpdatedAt = kT0}));
    auto lesson = q.CreateLesson(
        {.Title = "L", .ChapterOrder = "[]", .LastEditedBy = "u1", .LastEditedAt = kT0, .CreatedAt = kT0});
    ASSERT_TRUE(lesson) << lesson.error().message();
    for (const char* body : {"kept text", "kept text", "another kept text"})
        ASSERT_TRUE(q.CreateChapter({.LessonID = lesson->ID,
                                     .Title = "c",
                                     .Body = body,
                                     .LastEditedBy = "u1",
                                     .LastEditedAt = kT0,
                                     .CreatedAt = kT0}));
    auto live = chapterTextKeys(q);
    ASSERT_TRUE(live) << live.error().message();
    // Three chapters, but two of them hold the same text and share one key.
    EXPECT_EQ(live->size(), 2u);

    auto store = PageStore::Open(db.dataDir() + "/pages", "v1");
    ASSERT_TRUE(store);
    for (const char* text : {"kept text", "another kept text", "gone text"})
        ASSERT_TRUE((*store)->Save(platform::sha256(text), "bytes", 5));
    auto old = PageStore::Open(db.dataDir() + "/pages", "v0");
    // The order of these saves matters, as each overwrites the shared file: "kept text" ends up as
    // a v1 page and "another kept text" as a v0 page.
    ASSERT_TRUE((*old)->Save(platform::sha256("kept text"), "old bytes", 9));
    ASSERT_TRUE((*store)->Save(platform::sha256("kept text"), "bytes", 5));
    ASSERT_TRUE((*old)->Save(platform::sha256("another kept text"), "old bytes", 9));

    // Listed before the files were written: they may be newer than the list, and stay.
    auto removed = (*store)->Sweep(*live, std::time(nullptr) - 60);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 0u);

    // A list time a minute ahead makes all the files older than the list, so their age no longer
    // protects them.
    const auto later = std::time(nullptr) + 60;
    removed = (*store)->Sweep(*live, later);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, 2u);  // the gone text's page, and the other version's
    EXPECT_TRUE((*store)->Load(platform::sha256("kept text")));
    EXPECT_FALSE(fs::exists(fileOf(**store, "gone text")));
    EXPECT_FALSE(fs::exists(fileOf(**store, "another kept text")));
}

}  // namespace
}  // namespace tamsel::services
