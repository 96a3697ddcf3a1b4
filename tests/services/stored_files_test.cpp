// Files against their rows: a delete racing uploads leaves no file without a
// row, and a write that fails leaves no file at all.

#include <gmock/gmock.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <latch>
#include <sstream>
#include <thread>

#include "services/files.hpp"
#include "services/mirror_spool.hpp"
#include "fixture.hpp"

namespace tamsel::services::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

const std::string png = "\x89PNG\r\n\x1A\n" + std::string(64, 'x');

// Holds the write turn on another thread until release(): writers that come
// meanwhile queue in the order they came.
class WriteTurnHolder {
public:
    explicit WriteTurnHolder(dbgen::Pool& pool) {
        thread_ = std::thread([&] {
            auto tx = pool.begin();
            EXPECT_TRUE(tx) << tx.error().message();
            held_.count_down();
            released_.wait();
            if (tx) (void)tx->rollback();
        });
        held_.wait();
    }
    ~WriteTurnHolder() { release(); }
    void release() {
        if (!thread_.joinable()) return;
        released_.count_down();
        thread_.join();
    }

private:
    std::latch held_{1};
    std::latch released_{1};
    std::thread thread_;
};

class StoredFilesTest : public ServiceTest {
protected:
    struct Upload {
        std::string name;  // the file's name, once answered
        std::optional<platform::Error> error;
    };
    Upload image(std::int64_t chapterID) {
        auto r = images.Upload(chapterID, "u1", png);
        if (!r) return {{}, r.error()};
        return {r->ID, std::nullopt};
    }
    Upload attachment(std::int64_t lessonID) {
        std::istringstream in("some bytes");
        auto r = attachments.Upload(lessonID, "u1", "notes.txt", in);
        if (!r) return {{}, r.error()};
        return {r->ID, std::nullopt};
    }
};

// The upload's file is written and its row waits for the write turn while
// the delete starts: `uploadFirst` queues the row before the delete, else the
// delete comes first. Either way, once both have answered no file is left
// without its row, and an upload refused for its missing subject answers
// ErrNotFound, its file removed. A delete that read the lesson's files before
// it had the turn misses the upload queued ahead of it.
TEST_F(StoredFilesTest, ADeleteRacingUploadsLeavesNoFileWithoutItsRow) {
    enum class Subject { LessonWithImage, LessonWithAttachment, ChapterWithImage };
    for (auto subject : {Subject::LessonWithImage, Subject::LessonWithAttachment, Subject::ChapterWithImage}) {
        for (bool uploadFirst : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << "subject " << static_cast<int>(subject) << ", upload first " << uploadFirst);
            std::vector<std::int64_t> ids;
            auto lesson = lessonWithChapters("Raced", 2, &ids);
            const bool isImage = subject != Subject::LessonWithAttachment;
            auto upload = [&] { return isImage ? image(ids[0]) : attachment(lesson.ID); };
            auto remove = [&] {
                return subject == Subject::ChapterWithImage ? chapters.Delete(lesson.ID, ids[0], "u1")
                                                            : lessons.Delete(lesson.ID, "u1");
            };

            Upload uploaded;
            platform::Result<void> deleted;
            {
                WriteTurnHolder turn(db.pool());
                std::thread first([&] {
                    if (uploadFirst)
                        uploaded = upload();
                    else
                        deleted = remove();
                });
                std::this_thread::sleep_for(100ms);  // queued for the turn
                std::thread second([&] {
                    if (uploadFirst)
                        deleted = remove();
                    else
                        uploaded = upload();
                });
                std::this_thread::sleep_for(100ms);
                turn.release();
                first.join();
                second.join();
            }
            ASSERT_TRUE(deleted) << deleted.error().message();
            if (uploaded.error) {
                EXPECT_TRUE(is(*uploaded.error, ErrNotFound)) << uploaded.error->message();
            } else {
                EXPECT_TRUE(uploadFirst) << "an upload after the delete was taken";
            }
            EXPECT_THAT(filesIn(isImage ? imgDir() : attachmentDir()), IsEmpty());
            if (subject == Subject::ChapterWithImage) {
                ASSERT_TRUE(lessons.Delete(lesson.ID, "u1"));
            }
        }
    }
}

// Writes that fail part-way: here at a file size limit, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a dead process
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit lower = previous_;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

// A file is stored whole or not at all: a write that fails after some bytes
// leaves neither the file (which /img/ would serve as it is) nor its partial
// copy, and the same store succeeds once there is room.
TEST_F(StoredFilesTest, AWriteThatFailsPartWayLeavesNoFile) {
    auto lesson = lessonWithChapters("Full", 1);
    auto chapter = chapters.ListByLesson(lesson.ID)->front();
    const std::string big = png + std::string(256 * 1024, 'p');
    const std::string spoolDir = db.dataDir() + "/tmp";
    auto spool = Spool::create(spoolDir);
    ASSERT_TRUE(spool) << spool.error().message();
    const std::string spoolFolder = filesIn(spoolDir).at(0);

    struct Case {
        const char* name;
        std::function<platform::Result<void>()> store;
        std::function<std::vector<std::string>()> files;
    };
    const std::vector<Case> cases = {
        {"image",
         [&]() -> platform::Result<void> {
             auto r = images.Upload(chapter.ID, "u1", big);
             if (!r) return platform::fail(r.error());
             return platform::ok();
         },
         [&] { return filesIn(imgDir()); }},
        {"attachment",
         [&]() -> platform::Result<void> {
             std::istringstream in(big.substr(0, testAttachmentLimit));
             // The limit of the test's attachments is tiny: this one must fail at the file size limit below.
             auto r = attachments.Upload(lesson.ID, "u1", "a.bin", in);
             if (!r) return platform::fail(r.error());
             return platform::ok();
         },
         [&] { return filesIn(attachmentDir()); }},
        {"mirror spool file",
         [&]() -> platform::Result<void> {
             auto r = spool->store([&](int fd, const std::string& partial) { return writeAll(fd, big, partial); });
             if (!r) return platform::fail(r.error());
             return platform::ok();
         },
         [&] { return filesIn(spoolDir + "/" + spoolFolder); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const rlim_t limit = std::string_view(c.name) == "attachment" ? 8 : 64 * 1024;
        {
            FileSizeLimit full(limit);
            auto r = c.store();
            ASSERT_FALSE(r);
        }
        EXPECT_THAT(c.files(), IsEmpty());
        ASSERT_TRUE(c.store());
        EXPECT_EQ(c.files().size(), 1u);
    }
}

}  // namespace
}  // namespace tamsel::services::testing
