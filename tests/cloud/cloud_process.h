#pragma once
// A velmora-cloud process started from a test or benchmark, with its
// standard output and error read through pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace velmora::cloud::testing {

inline std::filesystem::path cloud_binary() {
    const char* dir = std::getenv("VELMORA_BIN_DIR");
    if (dir && *dir) return std::filesystem::path(dir) / "velmora-cloud";
    return std::filesystem::path("velmora-cloud");
}

// A started velmora-cloud process. Its pipes are read only in pump() and the
// waits, so a process left running long should be started with --quiet.
class Process {
  public:
    // `bin`: the program to start (default: the velmora-cloud of this build).
    Process(std::vector<std::string> args, std::vector<std::string> extra_env = {},
            std::string bin = cloud_binary().string()) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);

        std::vector<std::string> argv_s{bin};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            if (kv.rfind("VELMORA_CLOUD_", 0) == 0) continue;
            env_s.push_back(kv);
        }
        env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + bin);
        }
        fcntl(out_fd_, F_SETFL, O_NONBLOCK);
        fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    }

    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_fd_);
        close(err_fd_);
    }

    // Reads what is there (waiting up to `ms`).
    void pump(int ms) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        poll(fds, 2, ms);
        char buf[4096];
        for (;;) {
            ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n <= 0) break;
            out_.append(buf, static_cast<std::size_t>(n));
        }
        for (;;) {
            ssize_t n = read(err_fd_, buf, sizeof buf);
            if (n <= 0) break;
            err_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Waits until standard output holds `text`; false after `seconds`.
    bool wait_for_output(const std::string& text, int seconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (out_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pump(50);
            int status = 0;
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                pump(0);
                exit_status_ = status;
                pid_ = -1;
                return out_.find(text) != std::string::npos;
            }
        }
        return true;
    }

    // Sends `sig` (when still running) and returns the exit code.
    int stop(int sig = SIGTERM) {
        if (pid_ > 0) {
            kill(pid_, sig);
            int status = 0;
            waitpid(pid_, &status, 0);
            exit_status_ = status;
            pid_ = -1;
        }
        pump(100);
        return WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1;
    }

    // Waits for the process to end by itself; -1 (and a kill) after 10 s.
    int wait_exit() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_status_ = status;
                pid_ = -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stop(SIGKILL);
                return -1;
            }
            pump(20);
        }
        pump(100);
        return WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1;
    }

    // True while the process has not ended (it is not waited for).
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        exit_status_ = status;
        pid_ = -1;
        return false;
    }
    // How it ended: the signal that ended it, 0 when it exited or runs.
    int end_signal() const { return WIFSIGNALED(exit_status_) ? WTERMSIG(exit_status_) : 0; }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    int exit_status_ = 0;
    std::string out_, err_;
};


// The port of the "listening on" line, -1 before it is printed.
inline int port_from(const std::string& out) {
    std::smatch m;
    std::regex re("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    if (!std::regex_search(out, m, re)) return -1;
    return std::stoi(m[1]);
}

}  // namespace velmora::cloud::testing
