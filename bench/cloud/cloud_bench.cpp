// velmora-cloud over real HTTP on loopback:
//   BM_CloudPush10k            10,000 events pushed in batches of 50
//   BM_CloudPull100k           one pull of 100,000 events from sequence 0
//   BM_CloudPull100k_Baseline  the pull's SELECT run directly on the
//                              service's database file
//   BM_CloudHealthBesideSlowClients, BM_CloudPushBesideSlowClients
//                              a health check and a one-document push while
//                              200 slow or idle connections are held open
// After the runs the ratio of the two pull medians is printed (goal: <= 3x).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloud/service.h"
#include "cloud/test_server.h"

namespace {

using nlohmann::json;
using velmora::cloud::Credentials;
using velmora::cloud::TestServer;

constexpr int kPushEvents = 10000;
constexpr int kPushBatch = 50;
constexpr int kPullEvents = 100000;
const char* kPullDevice = "DESKTOP-BENCH-PULL";

json invoice_payload(const std::string& id, long long number) {
    return {{"invoice_id", id},
            {"invoice_number", number},
            {"customer_id", "cust-" + id},
            {"customer_name", "JANE Q CUSTOMER"},
            {"first_name", "JANE"},
            {"last_name", "CUSTOMER"},
            {"company_name", ""},
            {"invoice_date", "2025-03-14"},
            {"plate", "7ABC123"},
            {"vin", "1HGCM82633A004352"},
            {"year", "2003"},
            {"make", "HONDA"},
            {"model", "ACCORD"},
            {"amount_cents", 6499},
            {"payment_method", "CASH"},
            {"status", "PAID"},
            {"finalized", true},
            {"notes", "front counter"}};
}

json item_payload(const std::string& item_id, const std::string& invoice_id) {
    return {{"item_id", item_id}, {"invoice_id", invoice_id},
            {"vehicle_id", ""},   {"name", "Smog Test"},
            {"price", 4999},      {"vin", "1HGCM82633A004352"},
            {"plate", "7ABC123"}, {"odometer", "123456"},
            {"year", "2003"},     {"make", "HONDA"},
            {"model", "ACCORD"},  {"result", "Pass"},
            {"cert", "XY123456"}, {"discount", 0}};
}

json customer_payload(const std::string& id) {
    return {{"customer_id", id},
            {"name", "JANE CUSTOMER"},
            {"first_name", "JANE"},
            {"last_name", "CUSTOMER"},
            {"company_name", ""},
            {"phone", "(805) 555-0100"},
            {"email", "jane@example.com"},
            {"address", "1450 W HARBOR BLVD"},
            {"city", "VENTURA"},
            {"state", "CA"},
            {"zip", "93001"}};
}

// The desktop's mix for one saved document: the document, two lines, the
// customer. `number` > 0 pushes a document that already has its number.
void add_document(json& events, const std::string& tag, int doc, long long number) {
    std::string id = tag + "-inv-" + std::to_string(doc);
    auto ev = [&](const std::string& kind, const char* entity, json payload) {
        events.push_back({{"event_id", tag + "-" + kind + "-" + std::to_string(doc)},
                          {"seq", static_cast<int>(events.size())},
                          {"entity", entity},
                          {"action", "upsert"},
                          {"payload", std::move(payload)}});
    };
    ev("i", "invoice", invoice_payload(id, number));
    ev("l1", "invoice_item", item_payload(id + "-l1", id));
    ev("l2", "invoice_item", item_payload(id + "-l2", id));
    ev("c", "customer", customer_payload("cust-" + id));
}

struct Fixture {
    TestServer server;
    std::string push_token;
    std::string pull_token;
    long long pull_company_row = 0;
    std::size_t pull_body_bytes = 0;

    Fixture() {
        server.start();
        server.create_company("bench_push", "bench-pass", "Bench Push");
        server.create_company("bench_pull", "bench-pass", "Bench Pull");
        push_token = server.service().login("bench_push", "bench-pass").at("token");
        pull_token = server.service().login("bench_pull", "bench-pass").at("token");

        // 100,000 events for the pull, stored in-process in batches of 1000
        // (documents carry their numbers, so no announcement events are added).
        Credentials creds{pull_token, "", "", ""};
        int doc = 0;
        for (int stored = 0; stored < kPullEvents;) {
            json events = json::array();
            while (events.size() < 1000 && stored + static_cast<int>(events.size()) < kPullEvents) {
                ++doc;
                add_document(events, "pull", doc, doc);
            }
            stored += static_cast<int>(events.size());
            server.service().push(creds,
                                  json{{"device_id", "DESKTOP-BENCH-SEED"}, {"events", events}});
        }

        SQLite::Database db(server.db_path(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT id FROM companies WHERE username = 'bench_pull'");
        if (!q.executeStep()) throw std::runtime_error("no pull company");
        pull_company_row = q.getColumn(0).getInt64();

        // Check once, outside the timings, that a pull answers them all.
        httplib::Client cli("127.0.0.1", server.port());
        cli.set_read_timeout(120, 0);
        auto r = cli.Get((std::string("/v1/sync/pull/") + kPullDevice + "?since_seq=0").c_str(),
                         {{"x-token", pull_token}});
        if (!r || r->status != 200) throw std::runtime_error("pull failed");
        json answer = json::parse(r->body);
        if (answer.at("events").size() != static_cast<std::size_t>(kPullEvents)) {
            throw std::runtime_error("pull answered " + std::to_string(answer.at("events").size()) +
                                     " events");
        }
        pull_body_bytes = r->body.size();
    }
};

Fixture* g_fixture = nullptr;

void BM_CloudPush10k(benchmark::State& state) {
    Fixture& f = *g_fixture;
    httplib::Client cli("127.0.0.1", f.server.port());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);  // as libcurl, the desktop's client, does by default
    cli.set_read_timeout(60, 0);
    httplib::Headers headers{{"x-token", f.push_token}, {"Accept-Encoding", "identity"}};
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        json all = json::array();
        std::string tag = "push" + std::to_string(round);
        for (int doc = 1; doc <= kPushEvents / 4; ++doc) {
            add_document(all, tag, doc, 0);  // pending documents: the service numbers them
        }
        std::vector<std::string> bodies;
        for (std::size_t start = 0; start < all.size(); start += kPushBatch) {
            json events = json::array();
            for (std::size_t i = start; i < all.size() && i < start + kPushBatch; ++i) {
                json ev = all[i];
                ev["seq"] = static_cast<int>(i - start);
                events.push_back(std::move(ev));
            }
            bodies.push_back(json{{"device_id", "DESKTOP-BENCH-PUSH"}, {"events", events}}.dump());
        }
        if (bodies.size() != kPushEvents / kPushBatch) {
            state.SkipWithError("wrong batch count");
            break;
        }
        state.ResumeTiming();
        for (const std::string& body : bodies) {
            auto r = cli.Post("/v1/sync/push", headers, body, "application/json");
            if (!r || r->status != 200) {
                state.SkipWithError("push failed");
                break;
            }
        }
    }
    state.counters["events/s"] =
        benchmark::Counter(kPushEvents, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CloudPull100k(benchmark::State& state) {
    Fixture& f = *g_fixture;
    httplib::Client cli("127.0.0.1", f.server.port());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    cli.set_read_timeout(120, 0);
    httplib::Headers headers{{"x-token", f.pull_token}, {"Accept-Encoding", "identity"}};
    std::string path = std::string("/v1/sync/pull/") + kPullDevice + "?since_seq=0";
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = cli.Get(path.c_str(), headers);
        if (!r || r->status != 200) {
            state.SkipWithError("pull failed");
            break;
        }
        bytes = r->body.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_CloudPull100k_Baseline(benchmark::State& state) {
    Fixture& f = *g_fixture;
    SQLite::Database db(f.server.db_path(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, velmora::cloud::kPullSql);
    std::size_t bytes = 0;
    for (auto _ : state) {
        q.reset();
        q.bind(1, static_cast<int64_t>(f.pull_company_row));
        q.bind(2, static_cast<int64_t>(0));
        q.bind(3, kPullDevice);
        q.bind(4, static_cast<int64_t>(-1));
        long long rows = 0;
        bytes = 0;
        while (q.executeStep()) {
            benchmark::DoNotOptimize(q.getColumn(0).getInt64());
            for (int c = 1; c <= 4; ++c) {
                const char* text = q.getColumn(c).getText();
                benchmark::DoNotOptimize(text);
                bytes += static_cast<std::size_t>(q.getColumn(c).getBytes());
            }
            ++rows;
        }
        if (rows != kPullEvents) {
            state.SkipWithError("baseline SELECT saw the wrong number of rows");
            break;
        }
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// 200 connections from one address that hold the service's workers: half
// trickle a request a byte at a time, half are open and silent. A
// connection the service closes (deadline, idle time-out) is opened again.
class SlowClients {
  public:
    SlowClients(int port, int count) : port_(port), conns_(static_cast<std::size_t>(count), -1) {
        for (std::size_t i = 0; i < conns_.size(); ++i) conns_[i] = open_one(i);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowClients() {
        done_ = true;
        thread_.join();
        for (int fd : conns_) {
            if (fd >= 0) ::close(fd);
        }
    }
    std::size_t held() const { return conns_.size(); }
    long long reopened() const { return reopened_; }

  private:
    int open_one(std::size_t i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        if (i % 2 == 0) ::send(fd, "P", 1, MSG_NOSIGNAL);
        return fd;
    }
    void run() {
        const std::string request = "OST /v1/sync/push HTTP/1.1\r\nHost: x\r\nX-Pad: ";
        std::size_t step = 0;
        while (!done_) {
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                int& fd = conns_[i];
                bool gone = fd < 0;
                if (!gone) {
                    pollfd p{fd, POLLIN, 0};
                    char c;
                    gone = ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
                }
                if (!gone && i % 2 == 0) {
                    char c = step < request.size() ? request[step] : 'x';
                    gone = ::send(fd, &c, 1, MSG_NOSIGNAL) != 1;
                }
                if (gone) {
                    if (fd >= 0) ::close(fd);
                    fd = open_one(i);
                    ++reopened_;
                }
            }
            ++step;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    int port_;
    std::vector<int> conns_;
    std::atomic<bool> done_{false};
    std::atomic<long long> reopened_{0};
    std::thread thread_;
};

constexpr int kSlowClients = 200;

// A health check on a new connection while the slow clients are held.
void BM_CloudHealthBesideSlowClients(benchmark::State& state) {
    Fixture& f = *g_fixture;
    SlowClients slow(f.server.port(), kSlowClients);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto _ : state) {
        httplib::Client cli("127.0.0.1", f.server.port());
        cli.set_read_timeout(10, 0);
        auto r = cli.Get("/v1/health");
        if (!r || r->status != 200) {
            state.SkipWithError("no health answer beside the slow clients");
            break;
        }
    }
    state.counters["connections_held"] = static_cast<double>(slow.held());
}

// A desktop's push of one document on a new connection, likewise.
void BM_CloudPushBesideSlowClients(benchmark::State& state) {
    Fixture& f = *g_fixture;
    SlowClients slow(f.server.port(), kSlowClients);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    httplib::Headers headers{{"x-token", f.push_token}};
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        json events = json::array();
        add_document(events, "slow" + std::to_string(++round), 1, 0);
        std::string body = json{{"device_id", "DESKTOP-BENCH-SLOW"}, {"events", events}}.dump();
        state.ResumeTiming();
        httplib::Client cli("127.0.0.1", f.server.port());
        cli.set_read_timeout(10, 0);
        auto r = cli.Post("/v1/sync/push", headers, body, "application/json");
        if (!r || r->status != 200) {
            state.SkipWithError("no push answer beside the slow clients");
            break;
        }
    }
    state.counters["connections_held"] = static_cast<double>(slow.held());
}

BENCHMARK(BM_CloudPush10k)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CloudPull100k)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CloudHealthBesideSlowClients)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CloudPushBesideSlowClients)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CloudPull100k_Baseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Prints as usual and keeps the median of every benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    MedianReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::unique_ptr<Fixture> fixture;
    try {
        fixture = std::make_unique<Fixture>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cloud bench setup failed: %s\n", e.what());
        return 1;
    }
    g_fixture = fixture.get();
    std::cout << "pull answer: " << kPullEvents << " events, "
              << static_cast<double>(fixture->pull_body_bytes) / 1e6 << " MB" << std::endl;

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto http = reporter.medians.find("BM_CloudPull100k");
    auto base = reporter.medians.find("BM_CloudPull100k_Baseline");
    if (http != reporter.medians.end() && base != reporter.medians.end() && base->second > 0) {
        double ratio = http->second / base->second;
        char line[160];
        std::snprintf(
            line, sizeof line,
            "BM_CloudPull100k / BM_CloudPull100k_Baseline (medians): %.2fx (goal <= 3x)%s", ratio,
            ratio <= 3.0 ? "" : "  ABOVE GOAL");
        std::cout << line << std::endl;
    }
    // What the push runs left behind: every pushed document has a number.
    json numbers =
        fixture->server.service().invoice_numbers(Credentials{fixture->push_token, "", "", ""});
    std::cout << "pushed documents numbered by the service: " << numbers.at("numbers").size()
              << std::endl;
    g_fixture = nullptr;
    fixture.reset();
    return 0;
}
