#pragma once
// A helper program started for a test and killed by it: its first line of
// standard output says it is ready, its standard error goes to a file that
// the test shows when the program ended by itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace velmora::robust {

inline std::filesystem::path bin_dir() {
    const char* dir = std::getenv("VELMORA_BIN_DIR");
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

class ChildProcess {
  public:
    ChildProcess(const std::filesystem::path& program, std::vector<std::string> args,
                 std::filesystem::path err_file)
        : err_file_(std::move(err_file)) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addopen(&fa, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv_s{program.string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv_s[0].c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        out_ = out[0];
        if (rc != 0) {
            close(out_);
            throw std::runtime_error("cannot start " + argv_s[0]);
        }
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
        close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The first line of standard output, or "" when none came in time.
    std::string first_line(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return "";
    }

    // SIGKILL; true when the program was still running and died of it.
    bool kill_now() {
        ::kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
    }

    std::string error_output() const {
        std::ifstream in(err_file_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::filesystem::path err_file_;
};

}  // namespace velmora::robust
