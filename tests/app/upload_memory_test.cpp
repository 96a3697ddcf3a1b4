// Uploads far larger than the memory one may cost, through the real server:
// each is stored whole, byte for byte, while the server's peak resident memory
// grows by no more than that bound.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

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

TEST(UploadMemory, AFilePartFarLargerThanTheMemoryItMayCostIsStoredWhole) {
    const fs::path data = fs::temp_directory_path() / ("tamsel-upload-memory-" + std::to_string(::getpid()));
    fs::remove_all(data);
    Server server(data, {{"TAMSEL_MAX_ATTACHMENT_BYTES", std::to_string(kFileBytes + (8 << 20))}});
    ASSERT_TRUE(server.ready()) << server.output();
    const Admin admin = signIn(server);
    ASSERT_FALSE(admin.token.empty()) << server.output();
    const platform::http::HeaderList bearer = {{"Authorization", "Bearer " + admin.token}};
    auto lesson = server.send("POST", "/api/lessons", {bearer[0], {"Content-Type", "application/json"}},
                              R"({"title":"Large files"})");
    ASSERT_EQ(lesson.status, 201) << lesson.body;
    const std::string lessonPath = "/lessons/" + std::to_string(boost::json::parse(lesson.body).at("id").as_int64());

    const std::string content = randomBytes(kFileBytes);
    const std::string type = "multipart/form-data; boundary=XyZ";
    struct Route {
        std::string name, path;
        platform::http::HeaderList headers;
        int status;
    };
    const Route routes[] = {
        {"api.bin", "/api" + lessonPath + "/attachments", {bearer[0], {"Content-Type", type}}, 201},
        {"page.bin",
         lessonPath + "/attachments",
         {{"Cookie", admin.cookie}, {"X-CSRF-Token", admin.csrf}, {"Origin", server.base()}, {"Content-Type", type}},
         200},
    };
    // A small upload first: what any first upload sets up (threads, buffers,
    // the attachment folder) is not what is measured.
    auto warm = server.send("POST", routes[0].path, routes[0].headers, multipart("warm.txt", "warm"));
    ASSERT_EQ(warm.status, 201) << warm.body;
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        ASSERT_TRUE(resetPeak(server.pid()));
        const std::int64_t before = statusBytes(server.pid(), "VmRSS");
        auto res = server.send("POST", route.path, route.headers, multipart(route.name, content));
        ASSERT_EQ(res.status, route.status) << res.body.substr(0, 500);
        const std::int64_t peak = statusBytes(server.pid(), "VmHWM");
        ASSERT_GT(before, 0);
        EXPECT_LE(peak - before, kMemoryBound) << "peak " << peak << " over " << before;
    }

    auto list = server.get("/api" + lessonPath + "/attachments", bearer);
    ASSERT_EQ(list.status, 200) << list.body;
    int large = 0;
    const auto listed = boost::json::parse(list.body);
    for (const auto& a : listed.as_array()) {
        const auto& attachment = a.as_object();
        if (attachment.at("filename").as_string() == "warm.txt") continue;
        ++large;
        SCOPED_TRACE(std::string(attachment.at("filename").as_string()));
        EXPECT_EQ(attachment.at("sizeBytes").as_int64(), kFileBytes);
        auto stored =
            server.get("/api" + lessonPath + "/attachments/" + std::string(attachment.at("id").as_string()), bearer);
        ASSERT_EQ(stored.status, 200);
        EXPECT_TRUE(stored.body == content) << "stored " << stored.body.size() << " bytes, not the ones sent";
    }
    EXPECT_EQ(large, 2);
    (void)server.stop();
    fs::remove_all(data);
}

}  // namespace
}  // namespace tamsel::testing
