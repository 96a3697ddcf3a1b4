// Large uploads through the real server: one far larger than the memory it may
// cost is stored whole, byte for byte, while the server's peak resident memory
// grows by no more than that bound; what a burst of images, which are read
// whole, took is given back when it is over.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/served.hpp"

namespace tamsel::testing {
namespace {

constexpr std::int64_t kFileBytes = 40 << 20;
constexpr std::int64_t kMemoryBound = 8 << 20;  // what one upload in flight may cost

// A field of /proc/PID/status ("VmRSS", "VmHWM") in bytes; -1 when unread.
std::int64_t statusBytes(pid_t pid, std::string_view field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoll(line.substr(field.size() + 1)) * 1024;  // "  1234 kB"
    return -1;
}

// Lowers the process's peak to its resident memory now, so that the next
// reading of VmHWM is the peak of what happens in between.
bool resetPeak(pid_t pid) {
    std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
    f << "5";
    return static_cast<bool>(f.flush());
}

std::string randomBytes(std::int64_t n) {
    std::mt19937_64 gen(36);
    std::string out(static_cast<std::size_t>(n), '\0');
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
        std::uint64_t v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

std::string multipart(std::string_view filename, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(filename) +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XyZ--\r\n";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizer's allocator keeps freed memory by design
#else
constexpr bool kSanitized = false;
#endif

// A server taking attachments of kFileBytes and more, Ada signed in, and a
// lesson of hers.
class UploadMemory : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(data_);
        server_.emplace(data_, std::map<std::string, std::string>{
                                   {"TAMSEL_MAX_ATTACHMENT_BYTES", std::to_string(kFileBytes + (8 << 20))}});
        ASSERT_TRUE(server_->ready()) << server_->output();
        admin_ = signIn(*server_);
        ASSERT_FALSE(admin_.token.empty()) << server_->output();
        bearer_ = {{"Authorization", "Bearer " + admin_.token}};
        auto lesson = server_->send("POST", "/api/lessons", {bearer_[0], {"Content-Type", "application/json"}},
                                    R"({"title":"Large files"})");
        ASSERT_EQ(lesson.status, 201) << lesson.body;
        lessonPath_ = "/lessons/" + std::to_string(boost::json::parse(lesson.body).at("id").as_int64());
    }
    void TearDown() override {
        if (server_) (void)server_->stop();
        fs::remove_all(data_);
    }
    [[nodiscard]] std::int64_t resident() const { return statusBytes(server_->pid(), "VmRSS"); }

    const fs::path data_ = fs::temp_directory_path() / ("tamsel-upload-memory-" + std::to_string(::getpid()));
    std::optional<Server> server_;
    Admin admin_;
    platform::http::HeaderList bearer_;
    std::string lessonPath_;
};

TEST_F(UploadMemory, AFilePartFarLargerThanTheMemoryItMayCostIsStoredWhole) {
    const std::string content = randomBytes(kFileBytes);
    const std::string type = "multipart/form-data; boundary=XyZ";
    struct Route {
        std::string name, path;
        platform::http::HeaderList headers;
        int status;
    };
    const Route routes[] = {
        {"api.bin", "/api" + lessonPath_ + "/attachments", {bearer_[0], {"Content-Type", type}}, 201},
        {"page.bin",
         lessonPath_ + "/attachments",
         {{"Cookie", admin_.cookie},
          {"X-CSRF-Token", admin_.csrf},
          {"Origin", server_->base()},
          {"Content-Type", type}},
         200},
    };
    // A small upload first: what any first upload sets up (threads, buffers,
    // the attachment folder) is not what is measured.
    auto warm = server_->send("POST", routes[0].path, routes[0].headers, multipart("warm.txt", "warm"));
    ASSERT_EQ(warm.status, 201) << warm.body;
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        ASSERT_TRUE(resetPeak(server_->pid()));
        const std::int64_t before = resident();
        auto res = server_->send("POST", route.path, route.headers, multipart(route.name, content));
        ASSERT_EQ(res.status, route.status) << res.body.substr(0, 500);
        const std::int64_t peak = statusBytes(server_->pid(), "VmHWM");
        ASSERT_GT(before, 0);
        EXPECT_LE(peak - before, kMemoryBound) << "peak " << peak << " over " << before;
    }

    auto list = server_->get("/api" + lessonPath_ + "/attachments", bearer_);
    ASSERT_EQ(list.status, 200) << list.body;
    int large = 0;
    const auto listed = boost::json::parse(list.body);
    for (const auto& a : listed.as_array()) {
        const auto& attachment = a.as_object();
        if (attachment.at("filename").as_string() == "warm.txt") continue;
        ++large;
        SCOPED_TRACE(std::string(attachment.at("filename").as_string()));
        EXPECT_EQ(attachment.at("sizeBytes").as_int64(), kFileBytes);
        auto stored = server_->get(
            "/api" + lessonPath_ + "/attachments/" + std::string(attachment.at("id").as_string()), bearer_);
        ASSERT_EQ(stored.status, 200);
        EXPECT_TRUE(stored.body == content) << "stored " << stored.body.size() << " bytes, not the ones sent";
    }
    EXPECT_EQ(large, 2);
}

TEST_F(UploadMemory, WhatABurstOfImagesTookIsGivenBackWhenItIsOver) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
    auto chapter = server_->send("POST", "/api" + lessonPath_ + "/chapters",
                                 {bearer_[0], {"Content-Type", "application/json"}}, R"({"title":"Pictures"})");
    ASSERT_EQ(chapter.status, 201) << chapter.body;
    const std::string path = "/api" + lessonPath_ + "/chapters/" +
                             std::to_string(boost::json::parse(chapter.body).at("id").as_int64()) + "/images";
    // Ten megabytes that the image service takes for a PNG.
    const std::string image = "\x89PNG\r\n\x1a\n" + randomBytes(10'000'000);
    const platform::http::HeaderList headers = {bearer_[0], {"Content-Type", "multipart/form-data; boundary=XyZ"}};
    ASSERT_EQ(server_->send("POST", path, headers, multipart("warm.png", image)).status, 201);

    const std::int64_t before = resident();
    std::vector<int> statuses(12);
    {
        std::vector<std::jthread> burst;
        for (auto& status : statuses)
            burst.emplace_back(
                [&] { status = server_->send("POST", path, headers, multipart("a.png", image)).status; });
    }
    EXPECT_EQ(statuses, std::vector<int>(12, 201));
    EXPECT_LE(resident() - before, 32 << 20)
        << "resident " << resident() << " after the burst, " << before << " before it";
}

}  // namespace
}  // namespace tamsel::testing
