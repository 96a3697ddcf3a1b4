// Runs the real executable: what it prints, on which stream, and its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/process.hpp"

namespace fs = std::filesystem;
using tamsel::testing::Outcome;
using tamsel::testing::Process;
using tamsel::testing::run;

namespace {

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// The single line a failed run prints, with its error text.
void expectExiting(const Outcome& o, const std::string& error) {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("\"level\":\"ERROR\",\"msg\":\"exiting\",\"error\":\"" + error + "\",\"version\":\""),
              std::string::npos)
        << o.out;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
}

}  // namespace

TEST(Process, CommandLineErrorsEndInTheExitingLine) {
    expectExiting(run({}), "usage: tamsel <serve|check>");
    expectExiting(run({"SERVE"}), "unknown subcommand \\\"SERVE\\\", expected serve or check");
    expectExiting(run({"bogus", "serve"}), "unknown subcommand \\\"bogus\\\", expected serve or check");
}

TEST(Process, ServeWithoutDataDirCreatesNothing) {
    expectExiting(run({"serve"}), "TAMSEL_DATA_DIR is required");
    expectExiting(run({"serve", "extra"}, {{"TAMSEL_DATA_DIR", "/nonexistent/never"}}),
                  "TAMSEL_AUTH_MODE must be \\\"oidc\\\" or \\\"mock\\\", got \\\"\\\"");
    EXPECT_FALSE(fs::exists("/nonexistent/never"));
}

TEST(Process, CheckWithNothingListeningFails) {
    auto o = run({"check"}, {{"TAMSEL_LISTEN_ADDR", ":" + std::to_string(freePort())}});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("\"error\":\"healthz request failed: "), std::string::npos) << o.out;
}

TEST(Process, ServeAnswersCheckAndStopsCleanlyOnSIGTERM) {
    fs::path data = fs::temp_directory_path() / ("tamsel-serve-" + std::to_string(::getpid()));
    fs::remove_all(data);
    // What a mirror run of a killed process left; start removes it and nothing else.
    fs::create_directories(data / "tmp" / "tamsel-mirror-dead01");
    std::ofstream(data / "tmp" / "tamsel-mirror-dead01" / "0") << "half an image";
    std::ofstream(data / "tmp" / "keep.txt") << "not the mirror's";
    std::string addr = "127.0.0.1:" + std::to_string(freePort());
    Process server({"serve"}, {{"TAMSEL_DATA_DIR", data.string()},
                               {"TAMSEL_LISTEN_ADDR", addr},
                               {"TAMSEL_AUTH_MODE", "mock"},
                               {"TAMSEL_MOCK_AUTH_FILE", std::string(TAMSEL_SOURCE_DIR) + "/dev/users.json"}});
    Outcome check;
    for (int i = 0; i < 100; ++i) {
        check = run({"check"}, {{"TAMSEL_LISTEN_ADDR", addr}});
        if (check.status == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(check.status, 0) << check.out << server.output();
    EXPECT_EQ(check.out, "");
    server.signal(SIGTERM);
    auto o = server.wait();
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.find("exiting"), std::string::npos) << o.out;
    for (const char* msg : {"\"msg\":\"migrated database\"", "\"msg\":\"database ready\"",
                            "\"msg\":\"initializing auth provider\"", "\"msg\":\"starting server\""})
        EXPECT_NE(o.out.find(msg), std::string::npos) << msg << "\n" << o.out;
    EXPECT_TRUE(fs::exists(data / "db" / "tamsel.sqlite"));
    EXPECT_FALSE(fs::exists(data / "tmp" / "tamsel-mirror-dead01"));
    EXPECT_TRUE(fs::exists(data / "tmp" / "keep.txt"));
    EXPECT_NE(o.out.find(R"("msg":"removed leftover mirror files","count":1)"), std::string::npos) << o.out;
    fs::remove_all(data);
}

TEST(Process, ServeOnAPortInUseFailsWithTheListenError) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    fs::path data = fs::temp_directory_path() / ("tamsel-busy-" + std::to_string(::getpid()));
    auto o = run({"serve"}, {{"TAMSEL_DATA_DIR", data.string()},
                             {"TAMSEL_LISTEN_ADDR", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))},
                             {"TAMSEL_AUTH_MODE", "mock"},
                             {"TAMSEL_MOCK_AUTH_FILE", std::string(TAMSEL_SOURCE_DIR) + "/dev/users.json"}});
    close(fd);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("address already in use"), std::string::npos) << o.out;
    fs::remove_all(data);
}
