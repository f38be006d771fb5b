// The velmora-cloud program under load that should not reach other shops:
// one shop's slow pulls, processes started beside live pushes, and a
// database that does not answer in time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "cloud_client.h"
#include "cloud_process.h"
#include "pg_env.h"
#include "store_param.h"

namespace velmora::cloud::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kMasterUser = "operator";
const char* kMasterPassword = "operator-pass-1";

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A temporary folder with the master password file; on PostgreSQL a schema
// of its own.
class Setting {
  public:
    explicit Setting(const std::string& store) : store_(store) {
        std::string tmpl = (fs::temp_directory_path() / "velmora-cloud-avail-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        std::ofstream(dir_ / "master.pw") << kMasterPassword << "\n";
    }
    ~Setting() { fs::remove_all(dir_); }
    void use_pg(const std::string& server) { schema_ = std::make_unique<PgSchema>(server); }
    PgSchema* schema() { return schema_.get(); }

    // The command line of a process on this setting's store.
    std::vector<std::string> args(const std::string& pg_conninfo = {}) const {
        std::vector<std::string> a{"--port", "0", "--quiet", "--master-user", kMasterUser,
                                   "--master-password-file", (dir_ / "master.pw").string()};
        if (schema_) {
            a.insert(a.end(), {"--pg", pg_conninfo.empty() ? schema_->conninfo() : pg_conninfo});
        } else {
            a.insert(a.end(), {"--db", (dir_ / "cloud.db").string()});
        }
        return a;
    }

  private:
    std::string store_;
    fs::path dir_;
    std::unique_ptr<PgSchema> schema_;
};

std::string url_of(Process& p) {
    if (!p.wait_for_output("listening on", 60)) return {};
    return "http://127.0.0.1:" + std::to_string(port_from(p.out()));
}

void create_shop(const std::string& url, const std::string& user) {
    CloudClient m(url);
    m.use_password(kMasterUser, kMasterPassword);
    Answer r = m.post("/v1/master/create_account", json{{"username", user},
                                                        {"password", "secret-" + user},
                                                        {"company_name", "Shop " + user}});
    ASSERT_EQ(r.status, 201) << r.body;
}

// A pull that is asked for and then not read: the service's answer fills
// the socket's buffers and waits.
class SlowReader {
  public:
    SlowReader(int port, const std::string& token, const std::string& device) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("cannot connect");
        }
        std::string req = "GET /v1/sync/pull/" + device +
                          "?since_seq=0 HTTP/1.1\r\nHost: x\r\nx-token: " + token + "\r\n\r\n";
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    }
    ~SlowReader() { ::close(fd_); }

  private:
    int fd_ = -1;
};

class CloudAvailability : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (!fs::exists(cloud_binary())) GTEST_SKIP() << "no " << cloud_binary();
        setting = std::make_unique<Setting>(GetParam());
        if (GetParam() == kPostgreSQL) {
            std::string uri;
            VELMORA_REQUIRE_PG(uri);
            setting->use_pg(uri);
        }
    }
    std::unique_ptr<Setting> setting;
};

TEST_P(CloudAvailability, SlowPullsOfOneShopLeaveOthersTheirDatabase) {
    Process p(setting->args());
    const std::string url = url_of(p);
    ASSERT_FALSE(url.empty()) << p.out() << p.err();
    create_shop(url, "shop_slow");
    create_shop(url, "shop_other");

    // A log of 24 MB: far more than a reader's socket buffers take.
    CloudClient slow(url);
    ASSERT_EQ(slow.login("shop_slow", "secret-shop_slow").status, 200);
    const std::string note(200 * 1024, 'n');
    for (int b = 0; b < 6; ++b) {
        json events = json::array();
        for (int i = 0; i < 20; ++i) {
            const std::string id = "big-" + std::to_string(b) + "-" + std::to_string(i);
            json e = customer_event(id, "c-" + id);
            e["payload"]["notes"] = note;
            events.push_back(e);
        }
        Answer a = slow.push("DESKTOP-SLOW", events);
        ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
    }
    const std::string slow_token = slow.login("shop_slow", "secret-shop_slow").j.at("token");

    std::vector<std::unique_ptr<SlowReader>> readers;
    for (int i = 0; i < 20; ++i) {
        readers.push_back(std::make_unique<SlowReader>(port_from(p.out()), slow_token,
                                                       "DESKTOP-R" + std::to_string(i)));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // Another shop signs in, pushes and pulls, each at once.
    CloudClient other(url);
    auto start = Clock::now();
    Answer login = other.login("shop_other", "secret-shop_other");
    const long long login_ms = ms_since(start);
    start = Clock::now();
    Answer push = other.push("DESKTOP-O1", batch({invoice_event("o-1", "inv-o-1")}));
    const long long push_ms = ms_since(start);
    start = Clock::now();
    Answer pull = other.pull("DESKTOP-O2", 0);
    const long long pull_ms = ms_since(start);
    std::cerr << "beside 20 slow pulls: sign-in " << login_ms << " ms, push " << push_ms
              << " ms, pull " << pull_ms << " ms\n";
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(push.status, 200) << push.body;
    EXPECT_EQ(pull.status, 200) << pull.body;
    // Unhindered they take milliseconds (the sign-in's password hash the
    // most); the earlier program left the sign-in unanswered past the
    // client's 15-second time-out. The bound leaves room for a machine loaded many times
    // over, with sanitizers (2.4 s seen at load average 168).
    EXPECT_LT(login_ms, 5000);
    EXPECT_LT(push_ms, 5000);
    EXPECT_LT(pull_ms, 5000);

    // The slow shop's own calls go on too, and a whole pull read in pages
    // of connections is the whole log, in order.
    slow.set_read_timeout_ms(60000);
    Answer all = slow.pull("DESKTOP-ALL", 0);
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(all.j.at("count"), 120);
    std::vector<long long> seqs = seqs_of(all.j);
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    EXPECT_EQ(all.j.at("events").back().at("payload").at("notes"), note);
    readers.clear();
    EXPECT_EQ(p.stop(), 0) << p.err();
}

VELMORA_INSTANTIATE_ON_STORES(CloudAvailability);

class CloudPgAvailability : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(cloud_binary())) GTEST_SKIP() << "no " << cloud_binary();
        VELMORA_REQUIRE_PG(server);
        setting = std::make_unique<Setting>(kPostgreSQL);
        setting->use_pg(server);
    }
    std::string server;
    std::unique_ptr<Setting> setting;
};

TEST_F(CloudPgAvailability, ProcessesStartAndStopBesideLivePushes) {
    Process first(setting->args());
    const std::string url = url_of(first);
    ASSERT_FALSE(url.empty()) << first.out() << first.err();
    for (int k = 0; k < 2; ++k) create_shop(url, "shop_" + std::to_string(k));

    // Eight clients push documents with lines and customers, and sign in
    // now and then, while other processes start and stop.
    std::atomic<bool> done{false};
    std::atomic<int> pushes{0}, failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&, i] {
            const std::string user = "shop_" + std::to_string(i % 2);
            CloudClient c(url);
            for (int r = 0; !done; ++r) {
                if (r % 10 == 0 && c.login(user, "secret-" + user).status != 200) ++failed;
                const std::string tag = std::to_string(i) + "-" + std::to_string(r);
                Answer a = c.push("DESKTOP-" + std::to_string(i),
                                  batch({invoice_event("ev-" + tag, "inv-" + tag, 0, "cu-" + tag),
                                         item_event("it-" + tag, "item-" + tag, "inv-" + tag),
                                         customer_event("cu-ev-" + tag, "cu-" + tag)}));
                ++pushes;
                if (a.status != 200) {
                    ++failed;
                    std::cerr << "push " << tag << ": " << a.status << " " << a.body << "\n";
                }
            }
        });
    }
    // Now and then a column is missing (as in a database made by an older
    // version), so that the start has to change the schema under load.
    PgConn admin(setting->schema()->conninfo());
    admin.run("SET lock_timeout = 300");
    auto drop_column = [&] {
        for (int tries = 0; tries < 100; ++tries) {
            try {
                admin.run("ALTER TABLE items DROP COLUMN id");
                return true;
            } catch (const PgError&) {
                // Waited for the pushes' locks too long: again.
            }
        }
        return false;
    };
    int started = 0;
    long long longest_start_ms = 0;
    for (int n = 0; n < 20; ++n) {
        if (n % 5 == 4) {
            ASSERT_TRUE(drop_column());
        }
        auto start = Clock::now();
        Process extra(setting->args());
        if (extra.wait_for_output("listening on", 60)) {
            ++started;
            longest_start_ms = std::max(longest_start_ms, ms_since(start));
        } else {
            ADD_FAILURE() << "start " << n << ": " << extra.out() << extra.err();
        }
        EXPECT_EQ(extra.stop(), 0) << extra.err();
    }
    done = true;
    for (auto& t : clients) t.join();
    std::cerr << started << " of 20 starts (longest " << longest_start_ms
              << " ms) beside 8 pushing clients: " << pushes << " pushes, " << failed
              << " failed\n";
    EXPECT_EQ(started, 20);
    EXPECT_EQ(failed, 0) << "of " << pushes << " pushes and their sign-ins";
    EXPECT_EQ(admin.exec("SELECT 1 FROM information_schema.columns WHERE table_schema = "
                         "current_schema() AND table_name = 'items' AND column_name = 'id'")
                  .rows(),
              1);
    EXPECT_GT(pushes, 20);
    EXPECT_EQ(first.stop(), 0) << first.err();
}

TEST_F(CloudPgAvailability, ACallTheDatabaseDoesNotAnswerInTimeGets503) {
    // Statements end after one second here (the default is longer).
    const std::string conninfo =
        server + (server.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
        setting->schema()->name() + "%20-cstatement_timeout%3D1000";
    Process p(setting->args(conninfo));
    const std::string url = url_of(p);
    ASSERT_FALSE(url.empty()) << p.out() << p.err();
    create_shop(url, "shop_t");
    CloudClient c(url);
    ASSERT_EQ(c.login("shop_t", "secret-shop_t").status, 200);

    // Another session holds every company's row: sign-ins and pushes wait
    // on it until their statements time out.
    PgConn blocker(setting->schema()->conninfo());
    blocker.run("BEGIN");
    blocker.run("LOCK TABLE companies IN ACCESS EXCLUSIVE MODE");
    auto start = Clock::now();
    Answer push = c.push("DESKTOP-1", batch({customer_event("t-1", "c-t-1")}));
    const long long push_ms = ms_since(start);
    Answer health = c.get("/v1/health");
    blocker.run("ROLLBACK");

    EXPECT_EQ(push.status, 503) << push.body;
    EXPECT_LT(push_ms, 10000);
    EXPECT_EQ(health.status, 200);
    // Once the lock is gone the same calls go through.
    EXPECT_EQ(c.push("DESKTOP-1", batch({customer_event("t-1", "c-t-1")})).status, 200);
    EXPECT_EQ(c.login("shop_t", "secret-shop_t").status, 200);
    EXPECT_EQ(p.stop(), 0) << p.err();
}

}  // namespace
}  // namespace velmora::cloud::testing
