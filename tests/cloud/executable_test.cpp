// The velmora-cloud program itself: its command line, what it prints on
// start, its request log (never a password or token) and a clean stop on
// SIGTERM; plus the request log of the in-process server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "cloud_client.h"

extern char** environ;

namespace velmora::cloud::testing {
namespace {

namespace fs = std::filesystem;

fs::path cloud_binary() {
    const char* dir = std::getenv("VELMORA_BIN_DIR");
    if (dir && *dir) return fs::path(dir) / "velmora-cloud";
    return fs::path("velmora-cloud");
}

// A started velmora-cloud process with its standard output and error read
// through pipes.
class Process {
  public:
    Process(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);

        std::string bin = cloud_binary().string();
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
    bool wait_for_output(const std::string& text, int seconds = 10) {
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

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    int exit_status_ = 0;
    std::string out_, err_;
};

class CloudExecutable : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(cloud_binary())) GTEST_SKIP() << "no " << cloud_binary();
        char tmpl[] = "/tmp/velmora-cloud-exe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }
    std::string db() const { return (fs::path(dir) / "cloud.db").string(); }

    fs::path dir;
};

int port_from(const std::string& out) {
    std::smatch m;
    std::regex re("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    if (!std::regex_search(out, m, re)) return -1;
    return std::stoi(m[1]);
}

TEST_F(CloudExecutable, ServesTheDemoShopAndLogsWithoutSecrets) {
    std::string master_pw = "master-secret-123";
    {
        std::ofstream f(dir / "master.pw");
        f << master_pw << "\n";
    }
    Process p({"--port", "0", "--db", db(), "--seed-demo", "--master-user", "operator",
               "--master-password-file", (dir / "master.pw").string()});
    ASSERT_TRUE(p.wait_for_output("demo shop account")) << p.out() << p.err();
    int port = port_from(p.out());
    ASSERT_GT(port, 0) << p.out();
    EXPECT_NE(p.out().find("user name demo, password demo1234"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("master account: operator"), std::string::npos);
    EXPECT_EQ(p.out().find(master_pw), std::string::npos);

    httplib::Client cli("127.0.0.1", port);
    auto login = cli.Get("/v1/auth/login", {{"x-username", "demo"}, {"x-password", "demo1234"}});
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    std::string token = json::parse(login->body).at("token");
    httplib::Headers h{{"x-token", token}, {"x-username", "demo"}, {"x-password", "demo1234"}};
    json body{{"device_id", "DESKTOP-1"}, {"events", batch({invoice_event("e1", "inv-1")})}};
    auto push = cli.Post("/v1/sync/push", h, body.dump(), "application/json");
    ASSERT_TRUE(push);
    EXPECT_EQ(push->status, 200);
    auto pull = cli.Get("/v1/sync/pull/DESKTOP-2?since_seq=0", h);
    ASSERT_TRUE(pull);
    EXPECT_EQ(pull->status, 200);
    auto bad = cli.Get("/v1/auth/login", {{"x-username", "demo"}, {"x-password", "wrong-pw"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401);
    auto master =
        cli.Get("/v1/master/companies", {{"x-username", "operator"}, {"x-password", master_pw}});
    ASSERT_TRUE(master);
    EXPECT_EQ(master->status, 200);

    EXPECT_EQ(p.stop(SIGTERM), 0) << p.err();
    EXPECT_NE(p.out().find("stopped"), std::string::npos);

    // One log line per request: time, method, path, status, milliseconds.
    std::istringstream lines(p.err());
    std::string line;
    std::regex shape("^\\S+Z (GET|POST|DELETE) /\\S* [0-9]{3} [0-9.]+ ms$");
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        EXPECT_EQ(line.find("?"), std::string::npos) << line;  // no query strings
        ++count;
    }
    EXPECT_EQ(count, 5) << p.err();
    EXPECT_NE(p.err().find("GET /v1/sync/pull/DESKTOP-2 200"), std::string::npos);
    EXPECT_NE(p.err().find("GET /v1/auth/login 401"), std::string::npos);
    for (const std::string& secret :
         {token, std::string("demo1234"), master_pw, std::string("wrong-pw")}) {
        EXPECT_EQ(p.err().find(secret), std::string::npos) << "log shows a secret";
        EXPECT_EQ(p.out().find(token), std::string::npos);
    }
}

TEST_F(CloudExecutable, MasterPasswordFromTheEnvironment) {
    Process p({"--port", "0", "--db", db(), "--quiet"},
              {"VELMORA_CLOUD_MASTER_USER=envop", "VELMORA_CLOUD_MASTER_PASSWORD=env-pass-1"});
    ASSERT_TRUE(p.wait_for_output("master account: envop")) << p.out() << p.err();
    int port = port_from(p.out());
    ASSERT_GT(port, 0);
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get("/v1/master/revenue", {{"x-username", "envop"}, {"x-password", "env-pass-1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(p.stop(), 0);
    EXPECT_EQ(p.err(), "");  // --quiet: no request lines
}

TEST_F(CloudExecutable, NoMasterAccountIsBuiltIn) {
    Process p({"--port", "0", "--db", db()});
    ASSERT_TRUE(p.wait_for_output("no master account")) << p.out() << p.err();
    int port = port_from(p.out());
    httplib::Client cli("127.0.0.1", port);
    for (auto [u, pw] : {std::pair<const char*, const char*>{"admin", "admin"},
                         {"master", "master"},
                         {"root", "password"}}) {
        auto r = cli.Get("/v1/master/companies", {{"x-username", u}, {"x-password", pw}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        auto l = cli.Get("/v1/auth/login", {{"x-username", u}, {"x-password", pw}});
        EXPECT_EQ(l->status, 401);
    }
    EXPECT_EQ(p.stop(), 0);
}

TEST_F(CloudExecutable, SeedDemoKeepsAnExistingDemoAccount) {
    {
        Process p({"--port", "0", "--db", db(), "--seed-demo", "--quiet"});
        ASSERT_TRUE(p.wait_for_output("(created)")) << p.out() << p.err();
        EXPECT_EQ(p.stop(), 0);
    }
    Process p({"--port", "0", "--db", db(), "--seed-demo", "--quiet"});
    ASSERT_TRUE(p.wait_for_output("already present")) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0);
}

TEST_F(CloudExecutable, DemoPasswordFromTheEnvironment) {
    Process p({"--port", "0", "--db", db(), "--seed-demo", "--quiet"},
              {"VELMORA_CLOUD_DEMO_PASSWORD=other-demo-pw"});
    ASSERT_TRUE(p.wait_for_output("password other-demo-pw (created)")) << p.out() << p.err();
    httplib::Client cli("127.0.0.1", port_from(p.out()));
    auto ok = cli.Get("/v1/auth/login", {{"x-username", "demo"}, {"x-password", "other-demo-pw"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto old = cli.Get("/v1/auth/login", {{"x-username", "demo"}, {"x-password", "demo1234"}});
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 401);
    EXPECT_EQ(p.stop(), 0);
}

TEST_F(CloudExecutable, BadCommandLinesAreRefused) {
    {
        Process p({"--port", "0"});
        EXPECT_EQ(p.wait_exit(), 2);
        EXPECT_NE(p.err().find("--db"), std::string::npos) << p.err();
    }
    {
        Process p({"--db", db(), "--master-user", "op"});
        EXPECT_EQ(p.wait_exit(), 2);
    }
    {
        Process p({"--db", db(), "--frobnicate"});
        EXPECT_EQ(p.wait_exit(), 2);
    }
    {
        Process p({"--help"});
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_NE(p.out().find("--max-events"), std::string::npos);
    }
}

TEST_F(CloudExecutable, PortInUseIsReported) {
    TestServer other;
    other.start();
    Process p({"--port", std::to_string(other.port()), "--db", db()});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_NE(p.err().find("cannot bind"), std::string::npos) << p.err();
}

// ---------------------------------------------------------------------------

TEST(CloudRequestLog, OneLinePerRequestWithoutSecrets) {
    std::mutex mu;
    std::vector<std::string> lines;
    TestServer server;
    server.set_request_log([&](const std::string& l) {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(l);
    });
    server.start();
    server.create_company("shop_a", "very-secret-pw", "Alpha");
    CloudClient c(server);
    Answer login = c.login("shop_a", "very-secret-pw");
    ASSERT_EQ(login.status, 200);
    std::string token = login.j.at("token");
    c.use_password("shop_a", "very-secret-pw");
    c.push("DESKTOP-1", batch({customer_event("e1", "c1")}));
    c.pull("DESKTOP-2", 0);
    c.get("/v1/master/companies?search=very-secret-pw");
    c.raw().Post("/v1/sync/push", std::string(5 * 1024 * 1024, 'x'), "application/json");
    server.stop();

    std::lock_guard<std::mutex> lock(mu);
    // A line is written once the answer has gone out, so two quick requests
    // may log in either order.
    ASSERT_EQ(lines.size(), 5u);
    for (const char* expected :
         {"GET /v1/auth/login 200 ", "POST /v1/sync/push 200 ", "GET /v1/sync/pull/DESKTOP-2 200 ",
          "GET /v1/master/companies 403 ", "POST /v1/sync/push 413 "}) {
        EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(expected)));
    }
    for (const auto& l : lines) {
        EXPECT_THAT(l, ::testing::EndsWith(" ms"));
        EXPECT_EQ(l.find("very-secret-pw"), std::string::npos) << l;
        EXPECT_EQ(l.find(token), std::string::npos) << l;
    }
}

}  // namespace
}  // namespace velmora::cloud::testing
