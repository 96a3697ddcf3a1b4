#pragma once
// The real executable run as a child process, its standard output and error
// kept in files of a folder of its own; a child still running when the object
// goes is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tamsel::testing {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class Process {
public:
    Process(std::vector<std::string> args, std::map<std::string, std::string> env) {
        dir_ = fs::temp_directory_path() /
               ("tamsel-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_);
        pid_ = fork();
        if (pid_ == 0) {
            FILE* o = freopen((dir_ / "out").c_str(), "w", stdout);
            FILE* e = freopen((dir_ / "err").c_str(), "w", stderr);
            (void)o;
            (void)e;
            std::vector<char*> argv;
            std::string bin = TAMSEL_BINARY;
            argv.push_back(bin.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<std::string> envs;
            for (auto& [k, v] : env) envs.push_back(k + "=" + v);
            std::vector<char*> envp;
            for (auto& s : envs) envp.push_back(s.data());
            envp.push_back(nullptr);
            execve(bin.c_str(), argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // In a sanitizer build the child is instrumented too, but its reports
        // land in its own standard error, which most tests never read: a race
        // or an overflow in the server would pass unseen.
        if (auto err = slurp(dir_ / "err"); err.find("Sanitizer:") != std::string::npos)
            ADD_FAILURE() << "the child's sanitizer reported:\n" << err;
        fs::remove_all(dir_);
    }
    void signal(int sig) { kill(pid_, sig); }
    [[nodiscard]] pid_t pid() const { return pid_; }
    Outcome wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        Outcome o;
        int st = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reaped_ = true;
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        o.out = slurp(dir_ / "out");
        o.err = slurp(dir_ / "err");
        return o;
    }
    std::string output() const { return slurp(dir_ / "out"); }

private:
    static inline int counter_ = 0;
    fs::path dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

inline Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    Process p(std::move(args), std::move(env));
    return p.wait();
}

}  // namespace tamsel::testing
