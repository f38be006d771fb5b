// Several velmora-cloud processes on one PostgreSQL database, as behind a
// load balancer: eight clients of two companies push invoices to them at
// once, some events sent twice at the same moment to different processes,
// and pull from other processes in between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "cloud_client.h"
#include "cloud_process.h"
#include "pg_env.h"

namespace velmora::cloud::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kProcesses = 3;
constexpr int kClients = 8;  // four per company
constexpr int kRounds = 12;
const char* kMasterUser = "operator";
const char* kMasterPassword = "operator-pass-1";

class CloudProcesses : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(cloud_binary())) GTEST_SKIP() << "no " << cloud_binary();
        std::string uri;
        VELMORA_REQUIRE_PG(uri);
        schema = std::make_unique<PgSchema>(uri);
        std::string tmpl = (fs::temp_directory_path() / "velmora-cloud-procs-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        std::ofstream(dir / "master.pw") << kMasterPassword << "\n";
    }
    void TearDown() override {
        // What a failing process said, to see why.
        for (std::size_t i = 0; HasFailure() && i < processes.size(); ++i) {
            processes[i]->pump(100);
            std::cerr << "process " << i << ":\n" << processes[i]->err().substr(0, 4000) << "\n";
        }
        processes.clear();
        schema.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Starts `n` processes on the schema, each once the one before listens,
    // or all at the same time.
    enum class Start { InTurn, Together };
    void start(int n, Start how, std::vector<std::string> extra = {}) {
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> args{"--pg", schema->conninfo(), "--port", "0", "--quiet",
                                          "--master-user", kMasterUser, "--master-password-file",
                                          (dir / "master.pw").string()};
            args.insert(args.end(), extra.begin(), extra.end());
            processes.push_back(std::make_unique<Process>(args));
            if (how == Start::InTurn) {
                ASSERT_TRUE(processes.back()->wait_for_output("listening on", 60))
                    << processes.back()->out() << processes.back()->err();
            }
        }
        for (auto& p : processes) {
            ASSERT_TRUE(p->wait_for_output("listening on", 60)) << p->out() << p->err();
            int port = port_from(p->out());
            ASSERT_GT(port, 0) << p->out();
            urls.push_back("http://127.0.0.1:" + std::to_string(port));
        }
    }

    CloudClient master(int process) {
        CloudClient m(urls.at(static_cast<std::size_t>(process)));
        m.use_password(kMasterUser, kMasterPassword);
        return m;
    }

    std::unique_ptr<PgSchema> schema;
    fs::path dir;
    std::vector<std::unique_ptr<Process>> processes;
    std::vector<std::string> urls;
};

// Everything a device can pull from `c` above `since`, page after page.
json pull_all(CloudClient& c, const std::string& device, long long since = 0) {
    json all = json::array();
    for (;;) {
        Answer a = c.pull(device, since);
        EXPECT_EQ(a.status, 200) << a.body;
        if (a.status != 200 || a.j.at("events").empty()) break;
        for (const auto& e : a.j.at("events")) all.push_back(e);
        since = all.back().at("seq").get<long long>();
    }
    return all;
}

struct ClientRun {
    int index = 0;
    std::string user, password, device;
    std::set<std::string> own_ids;     // sent by this client only
    std::set<std::string> shared_ids;  // sent by this client and its partner
    std::vector<json> pulled;          // every event its pulls answered, in answer order
    long long accepted = 0, duplicates = 0;
    std::map<std::string, long long> numbers_answered;
};

TEST_F(CloudProcesses, ConcurrentClientsOnThreeProcessesSeeOneLogInOrder) {
    ASSERT_NO_FATAL_FAILURE(start(kProcesses, Start::InTurn, {"--max-events", "7"}));
    const std::string users[2] = {"shop_x", "shop_y"};
    for (int k = 0; k < 2; ++k) {
        CloudClient m = master(k);
        Answer r = m.post("/v1/master/create_account",
                          json{{"username", users[k]},
                               {"password", "secret-" + users[k]},
                               {"company_name", "Shop " + users[k]}});
        ASSERT_EQ(r.status, 201) << r.body;
    }

    std::vector<ClientRun> runs(kClients);
    for (int i = 0; i < kClients; ++i) {
        ClientRun& run = runs[static_cast<std::size_t>(i)];
        run.index = i;
        run.user = users[i % 2];
        run.password = "secret-" + run.user;
        run.device = "DESKTOP-" + std::to_string(i);
    }

    // Clients i and i + 2 share a company and, every round, send the same
    // invoice event at the same moment, each to its own process.
    std::barrier round_start(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            ClientRun& run = runs[static_cast<std::size_t>(i)];
            CloudClient pusher(urls[static_cast<std::size_t>(i % kProcesses)]);
            CloudClient puller(urls[static_cast<std::size_t>((i + 1) % kProcesses)]);
            // One sign-in: its token is good on every process.
            Answer login = pusher.login(run.user, run.password);
            EXPECT_EQ(login.status, 200) << login.body;
            if (login.status == 200) puller.use_token(login.j.at("token"));
            const int pair = (i / 4) * 2 + i % 2;  // the same for i and i + 2
            long long since = 0;
            for (int r = 0; r < kRounds; ++r) {
                const std::string tag = "c" + std::to_string(i) + "-r" + std::to_string(r);
                const std::string inv = "inv-" + tag;
                const std::string shared = "dup-p" + std::to_string(pair) + "-r" +
                                           std::to_string(r);
                json events = batch({invoice_event("ev-" + tag, inv, 0, "cust-" + tag),
                                     item_event("it-" + tag, "item-" + tag, inv),
                                     customer_event("cu-" + tag, "cust-" + tag),
                                     invoice_event(shared, "inv-" + shared)});
                run.own_ids.insert({"ev-" + tag, "it-" + tag, "cu-" + tag});
                run.shared_ids.insert(shared);

                round_start.arrive_and_wait();
                Answer p = pusher.push(run.device, events);
                EXPECT_EQ(p.status, 200) << p.body;
                if (p.status == 200) {
                    run.accepted += p.j.at("accepted").get<long long>();
                    run.duplicates += p.j.at("duplicates").get<long long>();
                    for (auto& [id, n] : p.j.at("numbers").items()) {
                        run.numbers_answered[id] = n.get<long long>();
                    }
                }
                // One page from another process while the others still push.
                Answer a = puller.pull(run.device, since);
                EXPECT_EQ(a.status, 200) << a.body;
                if (a.status == 200) {
                    for (const auto& e : a.j.at("events")) run.pulled.push_back(e);
                    if (!run.pulled.empty()) since = run.pulled.back().at("seq").get<long long>();
                }
            }
            json rest = pull_all(puller, run.device, since);
            for (const auto& e : rest) run.pulled.push_back(e);
        });
    }
    for (auto& t : threads) t.join();

    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(users[k]);
        // The whole log as a device that pushed nothing sees it, from the
        // third process.
        CloudClient observer(urls[2]);
        ASSERT_EQ(observer.login(users[k], "secret-" + users[k]).status, 200);
        json log = pull_all(observer, "DESKTOP-OBSERVER");
        std::map<std::string, long long> seq_of;
        std::vector<long long> seqs;
        for (const auto& e : log) {
            std::string id = e.at("event_id");
            EXPECT_TRUE(seq_of.emplace(id, e.at("seq").get<long long>()).second)
                << id << " stored twice";
            seqs.push_back(e.at("seq").get<long long>());
        }
        // Numbered 1..N in the order they were stored, none left out.
        for (std::size_t j = 0; j < seqs.size(); ++j) {
            ASSERT_EQ(seqs[j], static_cast<long long>(j + 1)) << "at position " << j;
        }

        std::set<std::string> pushed_ids, shared_ids;
        long long accepted = 0, duplicates = 0;
        for (const ClientRun& run : runs) {
            if (run.user != users[k]) continue;
            pushed_ids.insert(run.own_ids.begin(), run.own_ids.end());
            pushed_ids.insert(run.shared_ids.begin(), run.shared_ids.end());
            shared_ids.insert(run.shared_ids.begin(), run.shared_ids.end());
            accepted += run.accepted;
            duplicates += run.duplicates;
        }
        // Every pushed event once; each shared one refused as a duplicate by
        // exactly one of the two processes it was sent to.
        for (const auto& id : pushed_ids) EXPECT_EQ(seq_of.count(id), 1u) << id;
        EXPECT_EQ(accepted, static_cast<long long>(pushed_ids.size()));
        EXPECT_EQ(duplicates, static_cast<long long>(shared_ids.size()));

        // Invoice numbers: one per document, 1..N without a gap, and what
        // the push answers and the service's own events said agrees.
        const std::size_t documents = 4 * kRounds + shared_ids.size();
        Answer numbers = observer.get("/v1/invoice_numbers");
        ASSERT_EQ(numbers.status, 200);
        std::map<std::string, long long> number_of;
        std::vector<long long> values;
        for (auto& [id, n] : numbers.j.at("numbers").items()) {
            number_of[id] = n.get<long long>();
            values.push_back(n.get<long long>());
        }
        ASSERT_EQ(values.size(), documents);
        std::sort(values.begin(), values.end());
        for (std::size_t j = 0; j < values.size(); ++j) {
            EXPECT_EQ(values[j], static_cast<long long>(j + 1));
        }
        std::size_t announced = 0;
        for (const auto& e : log) {
            if (pushed_ids.count(e.at("event_id"))) continue;
            ++announced;
            EXPECT_EQ(e.at("entity"), "invoice");
            const json& p = e.at("payload");
            EXPECT_EQ(p.at("invoice_number").get<long long>(), number_of.at(p.at("invoice_id")));
        }
        EXPECT_EQ(announced, documents);
        for (const ClientRun& run : runs) {
            if (run.user != users[k]) continue;
            for (const auto& [id, n] : run.numbers_answered) EXPECT_EQ(n, number_of.at(id)) << id;
        }

        // Each client's pulls: in seq order, each event once, the same seq
        // as in the log, none of its own, and every other one.
        for (const ClientRun& run : runs) {
            if (run.user != users[k]) continue;
            SCOPED_TRACE(run.device);
            std::set<std::string> seen;
            long long last = 0;
            for (const auto& e : run.pulled) {
                std::string id = e.at("event_id");
                long long s = e.at("seq").get<long long>();
                EXPECT_GT(s, last) << id;
                last = s;
                EXPECT_TRUE(seen.insert(id).second) << id << " pulled twice";
                ASSERT_EQ(seq_of.count(id), 1u) << id;
                EXPECT_EQ(seq_of.at(id), s) << id;
                EXPECT_EQ(run.own_ids.count(id), 0u) << id;
            }
            for (const auto& [id, s] : seq_of) {
                if (run.own_ids.count(id) || run.shared_ids.count(id)) continue;
                EXPECT_EQ(seen.count(id), 1u) << id << " (seq " << s << ") never pulled";
            }
            // Of a shared event, the device whose copy was stored does not
            // pull it back; its partner does.
            const ClientRun& partner = runs[static_cast<std::size_t>(run.index ^ 2)];
            for (const auto& id : run.shared_ids) {
                bool partner_saw = std::any_of(partner.pulled.begin(), partner.pulled.end(),
                                               [&](const json& e) { return e.at("event_id") == id; });
                EXPECT_NE(seen.count(id) == 1, partner_saw) << id;
            }
        }
    }
}

// Two processes pushing one company's batches at once answer each event with
// the seq a pull shows for it, also an event that reaches both at the same
// moment or comes again.
TEST_F(CloudProcesses, PushAnswersTheSeqsAPullShowsOnTwoProcesses) {
    ASSERT_NO_FATAL_FAILURE(start(2, Start::InTurn));
    Answer made = master(0).post(
        "/v1/master/create_account",
        json{{"username", "shop_s"}, {"password", "secret-s"}, {"company_name", "Shop S"}});
    ASSERT_EQ(made.status, 201) << made.body;

    constexpr int kPushers = 6;  // pushers i and i ^ 1 on different processes
    constexpr int kBatches = 10;
    struct Pushed {
        std::set<std::string> ids;
        Answer answer;
    };
    std::vector<std::vector<Pushed>> pushed(kPushers);
    std::barrier batch_start(kPushers);
    // Sign-ins one at a time: a sixth password check of one pair while five
    // run waits, as a sixth guess would.
    std::mutex sign_in;
    std::vector<std::thread> threads;
    for (int i = 0; i < kPushers; ++i) {
        threads.emplace_back([&, i] {
            CloudClient c(urls[static_cast<std::size_t>(i % 2)]);
            {
                std::lock_guard<std::mutex> one_at_a_time(sign_in);
                Answer login = c.login("shop_s", "secret-s");
                EXPECT_EQ(login.status, 200) << login.body;
            }
            const std::string device = "DESKTOP-" + std::to_string(i);
            for (int b = 0; b < kBatches; ++b) {
                const std::string tag = "p" + std::to_string(i) + "-b" + std::to_string(b);
                const std::string shared = "s" + std::to_string(i / 2) + "-b" + std::to_string(b);
                json events = batch({invoice_event("iv-" + tag, "inv-" + tag),
                                     customer_event("cu-" + tag, "cust-" + tag),
                                     customer_event(shared, "cust-" + shared)});
                if (b > 0) {
                    // The previous batch's customer again: held already.
                    const std::string prev = "p" + std::to_string(i) + "-b" + std::to_string(b - 1);
                    events.push_back(customer_event("cu-" + prev, "cust-" + prev));
                }
                Pushed p;
                for (const auto& e : events) p.ids.insert(e.at("event_id").get<std::string>());
                batch_start.arrive_and_wait();
                p.answer = c.push(device, events);
                pushed[static_cast<std::size_t>(i)].push_back(std::move(p));
            }
        });
    }
    for (auto& t : threads) t.join();

    CloudClient observer(urls[1]);
    ASSERT_EQ(observer.login("shop_s", "secret-s").status, 200);
    const auto seq_of = seq_by_event_id(pull_all(observer, "DESKTOP-OBSERVER"));
    // Per batch three new events (one shared by two pushers) and one
    // announced number: 2 + 0.5 + 1 per pusher and batch.
    EXPECT_EQ(seq_of.size(), static_cast<std::size_t>(kPushers * kBatches * 7 / 2));
    for (int i = 0; i < kPushers; ++i) {
        for (const Pushed& p : pushed[static_cast<std::size_t>(i)]) {
            SCOPED_TRACE("pusher " + std::to_string(i) + ": " + p.answer.body);
            ASSERT_EQ(p.answer.status, 200);
            ASSERT_TRUE(p.answer.j.contains("seqs"));
            std::set<std::string> named;
            for (const auto& [id, seq] : p.answer.j.at("seqs").items()) {
                named.insert(id);
                ASSERT_EQ(seq_of.count(id), 1u) << id;
                EXPECT_EQ(seq.get<long long>(), seq_of.at(id)) << id;
            }
            EXPECT_EQ(named, p.ids);
        }
    }
}

// Processes behind a load balancer are often started at once; each makes
// the schema and the master account when missing, and none may fail for
// the others doing the same.
TEST_F(CloudProcesses, ProcessesStartedTogetherAllServe) {
    ASSERT_NO_FATAL_FAILURE(start(kProcesses, Start::Together));
    for (int i = 0; i < kProcesses; ++i) {
        CloudClient m = master(i);
        Answer r = m.get("/v1/master/companies");
        EXPECT_EQ(r.status, 200) << "process " << i << ": " << r.body;
    }
    CloudClient m = master(0);
    EXPECT_EQ(m.get("/v1/master/companies").j.at("companies").size(), 1u);  // the master's own
}

TEST_F(CloudProcesses, StartLineNamesTheDatabaseWithoutItsSecrets) {
    // A password in the URI (the test server trusts every local connection,
    // so it is not checked) must never be printed.
    const std::string uri = test_pg_uri();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(uri, m, std::regex("postgres(ql)?://([^:@/]+)@([^:/]+):([0-9]+)/([^?]+)")))
        << "VELMORA_TEST_PG is not of the form postgresql://user@host:port/database: " << uri;
    const std::string host = m[3], port = m[4], database = m[5];
    std::string with_password = uri;
    with_password.insert(static_cast<std::size_t>(m.position(2) + m.length(2)), ":s3cret-pw");
    std::string conninfo = with_search_path(with_password, schema->name());

    struct Case {
        const char* how;
        std::vector<std::string> args;
        std::vector<std::string> env;
    } cases[] = {
        {"--pg", {"--pg", conninfo, "--port", "0"}, {}},
        {"VELMORA_CLOUD_PG", {"--port", "0"}, {"VELMORA_CLOUD_PG=" + conninfo}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Process p(c.args, c.env);
        ASSERT_TRUE(p.wait_for_output("listening on", 60)) << p.out() << p.err();
        int listen_port = port_from(p.out());
        ASSERT_GT(listen_port, 0);
        CloudClient health("http://127.0.0.1:" + std::to_string(listen_port));
        EXPECT_EQ(health.get("/v1/health").status, 200);
        EXPECT_EQ(p.stop(SIGTERM), 0) << p.err();
        EXPECT_THAT(p.out(), ::testing::HasSubstr("host " + host + " port " + port +
                                                  " database " + database));
        for (const std::string& secret : {std::string("s3cret-pw"), schema->name()}) {
            EXPECT_EQ(p.out().find(secret), std::string::npos) << p.out();
            EXPECT_EQ(p.err().find(secret), std::string::npos) << p.err();
        }
    }

    // Both stores at once is refused.
    Process both({"--pg", conninfo, "--db", (dir / "cloud.db").string(), "--port", "0"});
    EXPECT_NE(both.wait_exit(), 0);
    EXPECT_EQ(both.out().find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(both.err().find("s3cret-pw"), std::string::npos);
}

}  // namespace
}  // namespace velmora::cloud::testing
