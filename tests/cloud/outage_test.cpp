// The database failing under a running velmora-cloud: sign-ins and operator
// calls go on while PostgreSQL is stopped (at once, as a crash would) or
// while another program holds the SQLite file's write lock for longer than
// the service waits for it. Every process lives through it, answers 503
// meanwhile, and answers again within a second of the database's return.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud_client.h"
#include "cloud_process.h"
#include "pg_env.h"

namespace velmora::cloud::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kMasterUser = "operator";
const char* kMasterPassword = "operator-pass-1";

// Runs a shell command; its standard output, and whether it succeeded.
std::pair<bool, std::string> shell(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return {false, out};
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    return {pclose(f) == 0, out};
}

std::string source_dir() {
    const char* d = std::getenv("VELMORA_SOURCE_DIR");
    return d ? d : "";
}

// A PostgreSQL server of the test's own (scripts/start-postgres), which it
// may stop and start again.
class PrivatePostgres {
  public:
    bool start() {
        auto [ok, out] = shell("bash '" + source_dir() + "/scripts/start-postgres' 2>&1");
        if (!ok) {
            why_ = out;
            return false;
        }
        uri_ = value_of(out, "VELMORA_TEST_PG");
        data_ = value_of(out, "VELMORA_TEST_PGDATA");
        return !uri_.empty() && !data_.empty();
    }
    ~PrivatePostgres() {
        if (!data_.empty()) shell("bash '" + source_dir() + "/scripts/stop-postgres' '" + data_ + "'");
    }
    // Stops the server at once; its data stays.
    void crash() { shell("bash '" + source_dir() + "/scripts/stop-postgres' --keep '" + data_ + "'"); }
    // Starts it again on its port; returns once it accepts connections.
    bool come_back() {
        return shell("bash '" + source_dir() + "/scripts/start-postgres' --again '" + data_ + "'")
            .first;
    }
    const std::string& uri() const { return uri_; }
    const std::string& why() const { return why_; }

  private:
    static std::string value_of(const std::string& out, const std::string& name) {
        const std::string key = "export " + name + "='";
        auto at = out.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        return out.substr(at, out.find('\'', at) - at);
    }
    std::string uri_, data_, why_;
};

// A client from an address of its own (the processes run --behind-proxy),
// so that clients are counted apart: their checks at once never reach a
// pair's count.
CloudClient client_from(const std::string& url, const std::string& address) {
    CloudClient c(url);
    c.raw().set_default_headers({{"X-Forwarded-For", address}});
    // Longer than the SQLite store waits for a lock.
    c.set_read_timeout_ms(30000);
    return c;
}

// Sign-ins and the operator's revenue page, sent to every process by a few
// clients until stopped; the answers counted by status. A client with
// wrong passwords sends each call from an address of its own: its calls
// write nothing but the password checks' counts, and spend their time in
// the check (a right password, once verified, is checked at once).
class Load {
  public:
    enum class Passwords { Right, Wrong, Both };
    Load(const std::vector<std::string>& urls, int per_process, Passwords passwords)
        : passwords_(passwords) {
        int n = 0;
        for (const std::string& url : urls) {
            for (int i = 0; i < per_process; ++i, ++n) {
                threads_.emplace_back([this, url, n] { run(url, n); });
            }
        }
    }
    ~Load() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    std::map<int, int> answers() {
        std::lock_guard<std::mutex> lock(mu_);
        return answers_;
    }

  private:
    void run(const std::string& url, int i) {
        const bool wrong = passwords_ == Passwords::Wrong ||
                           (passwords_ == Passwords::Both && i % 2 == 1);
        for (int n = i; !stop_; ++n) {
            const std::string address =
                wrong ? "10." + std::to_string(i + 1) + "." + std::to_string(n / 250 % 250) + "." +
                            std::to_string(n % 250 + 1)
                      : "10.0.0." + std::to_string(i + 1);
            CloudClient c = client_from(url, address);
            Answer a;
            if (n % 2 == 0) {
                a = c.login("demo", wrong ? "not-demo1234" : "demo1234");
            } else {
                c.use_password(kMasterUser, wrong ? "not-the-password" : kMasterPassword);
                a = c.get("/v1/master/revenue");
            }
            std::lock_guard<std::mutex> lock(mu_);
            ++answers_[a.status];
        }
    }

    Passwords passwords_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::map<int, int> answers_;
};

// Milliseconds until `url` answers a sign-in and the revenue page again,
// -1 when it does not within 10 s.
long long time_to_answer(const std::string& url) {
    const auto from = Clock::now();
    CloudClient shop = client_from(url, "10.0.1.1");
    CloudClient master = client_from(url, "10.0.1.1");
    master.use_password(kMasterUser, kMasterPassword);
    bool signed_in = false, revenue = false;
    while (Clock::now() - from < std::chrono::seconds(10)) {
        if (!signed_in) signed_in = shop.login("demo", "demo1234").status == 200;
        if (!revenue) revenue = master.get("/v1/master/revenue").status == 200;
        if (signed_in && revenue) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from)
                .count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

class CloudOutage : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(cloud_binary())) GTEST_SKIP() << "no " << cloud_binary();
        std::string tmpl = (fs::temp_directory_path() / "velmora-cloud-outage-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        std::ofstream(dir / "master.pw") << kMasterPassword << "\n";
    }
    void TearDown() override {
        for (std::size_t i = 0; HasFailure() && i < processes.size(); ++i) {
            processes[i]->pump(100);
            std::cerr << "process " << i << ":\n" << processes[i]->err().substr(0, 4000) << "\n";
        }
        processes.clear();
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Starts a process on `store` ("--db FILE" or "--pg URI"), once the one
    // before listens, and waits until it answers (its first checks of the
    // two right passwords are behind it then, as in a process that has
    // served a while).
    void start(const std::vector<std::string>& store) {
        std::vector<std::string> args{"--port", "0", "--quiet", "--seed-demo", "--behind-proxy",
                                      "--master-user",
                                      kMasterUser, "--master-password-file",
                                      (dir / "master.pw").string()};
        args.insert(args.end(), store.begin(), store.end());
        processes.push_back(std::make_unique<Process>(args));
        ASSERT_TRUE(processes.back()->wait_for_output("listening on", 60))
            << processes.back()->out() << processes.back()->err();
        urls.push_back("http://127.0.0.1:" + std::to_string(port_from(processes.back()->out())));
        ASSERT_GE(time_to_answer(urls.back()), 0);
    }

    // After the database is back: every process answers within a second,
    // and none has ended meanwhile.
    void expect_all_serve_again(const char* store) {
        for (std::size_t i = 0; i < processes.size(); ++i) {
            SCOPED_TRACE("process " + std::to_string(i));
            ASSERT_TRUE(processes[i]->running())
                << "ended by signal " << processes[i]->end_signal();
            const long long ms = time_to_answer(urls[i]);
            std::cout << store << ", process " << i << ": answers again after " << ms
                      << " ms\n";
            EXPECT_GE(ms, 0);
            EXPECT_LE(ms, 1000);
        }
    }

    // `checks_failed`: the database failed under password checks, which
    // answer 503 (a write after the check, such as a sign-in's token,
    // answers 500).
    static void expect_refused_meanwhile(std::map<int, int> answers, bool checks_failed) {
        std::cout << "answers:";
        for (auto [status, n] : answers) std::cout << " " << status << " x" << n;
        std::cout << "\n";
        // The database's failure was met and answered; no call lost its
        // connection (as in a process that ended), and no client was held
        // up by another's checks.
        EXPECT_GT(answers[500] + answers[503], 0);
        if (checks_failed) {
            EXPECT_GT(answers[503], 0);
        }
        EXPECT_GT(answers[200] + answers[401], 0);
        EXPECT_EQ(answers[0], 0);
        EXPECT_EQ(answers[429], 0);
        for (auto [status, n] : answers) {
            if (n == 0) continue;
            EXPECT_TRUE(status == 200 || status == 401 || status == 500 || status == 503) << status;
        }
    }

    fs::path dir;
    std::vector<std::unique_ptr<Process>> processes;
    std::vector<std::string> urls;
};

TEST_F(CloudOutage, PostgresStoppedDuringSignInsAndOperatorCalls) {
    if (test_pg_uri().empty()) {
        // scripts/test sets it once PostgreSQL is there to start.
        std::string unused;
        VELMORA_REQUIRE_PG(unused);
    }
    PrivatePostgres pg;
    ASSERT_TRUE(pg.start()) << pg.why();
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(start({"--pg", pg.uri()}));

    Load load(urls, 2, Load::Passwords::Both);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pg.crash();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(pg.come_back());
    expect_all_serve_again("PostgreSQL");
    load.stop();
    // Three seconds without a server: every kind of call met it.
    expect_refused_meanwhile(load.answers(), true);
    for (auto& p : processes) EXPECT_EQ(p->stop(), 0);
}

TEST_F(CloudOutage, SqliteFileHeldByAnotherWriterDuringSignInsAndOperatorCalls) {
    const std::string file = (dir / "cloud.db").string();
    ASSERT_NO_FATAL_FAILURE(start({"--db", file}));

    // Wrong passwords: a sign-in's token or an operator call's last-seen
    // time would be written after the check, and whichever write waits out
    // the lock first fails; here it is always a check's.
    Load load(urls, 4, Load::Passwords::Wrong);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
        // Another program (the sqlite3 shell, a backup) takes the file's
        // write lock and keeps it past the 10 s the service waits for it:
        // the service's writes fail. Readers go on (WAL journal).
        // Held until a call has failed: on a busy machine the service's
        // 10 s of waiting may take longer than 10 s.
        SQLite::Database other(file, SQLite::OPEN_READWRITE, 5000);
        other.exec("BEGIN IMMEDIATE");
        const auto taken = Clock::now();
        while (Clock::now() - taken < std::chrono::seconds(90)) {
            auto a = load.answers();
            if (a[500] + a[503] > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        other.exec("ROLLBACK");
    }
    expect_all_serve_again("SQLite");
    load.stop();
    // Writes take turns, so only the one or two that waited out the lock
    // failed.
    expect_refused_meanwhile(load.answers(), true);
    EXPECT_EQ(processes[0]->stop(), 0);
}

}  // namespace
}  // namespace velmora::cloud::testing
