// velmora-cloud's push and pull over real HTTP on loopback, on each store,
// against the same statements issued directly on that store by one client:
//   BM_CloudPush10k/<store>            10,000 events pushed in batches of 50
//   BM_CloudPush10k_Baseline/<store>   the batches' write transactions
//   BM_CloudPull100k/<store>           one pull of 100,000 events from 0
//   BM_CloudPull100k_Baseline/<store>  the pull's SELECT, every row read
// <store> is SQLite (the service's file) or PostgreSQL (a fresh schema on
// the server VELMORA_TEST_PG names; scripts/bench starts one). Without that
// server the PostgreSQL runs are skipped.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_events.h"
#include "median_reporter.h"
#include "cloud/service.h"
#include "cloud/test_server.h"
#include "direct_store.h"

namespace {

using namespace velmora::cloud::bench;
using velmora::cloud::Credentials;
using velmora::cloud::TestServer;

// Compares what a client of the service waits for with the bare database work, once per store.
// main builds one StoreFixture per available store in g_stores; each holds a running server, a
// DirectStore on the same database and a company filled with events to pull. The benchmarks find
// their fixture by store name and skip when there is none. After the run main pairs each median
// with its baseline by benchmark name, so the names in the macro, the map and the final loop have
// to agree.
constexpr int kPushEvents = 10000;
// 10,000 events in batches of 50 are 200 requests, or 200 direct transactions, per iteration.
constexpr int kPushBatch = 50;
constexpr int kPullEvents = 100000;
const char* kPullDevice = "DESKTOP-BENCH-PULL";

// Uses three companies so that the runs don't disturb each other: HTTP pushes, direct pushes and
// pulls each have their own log. The pulled log thus stays at kPullEvents however many pushes have
// run.
struct StoreFixture {
    TestServer server;
    std::unique_ptr<DirectStore> direct;
    std::string push_token, pull_token;
    // Row ids for the direct store, which addresses a company by row where the service goes by
    // token.
    std::int64_t pull_row = 0, direct_push_row = 0;
    std::size_t pull_body_bytes = 0;

    // An empty URI selects SQLite. Any failed step throws, and main then ends with an error rather
    // than measuring a half-filled store.
    explicit StoreFixture(const std::string& pg_uri) {
        // The store has to be chosen before the server starts on it.
        if (!pg_uri.empty()) server.use_postgres(pg_uri);
        server.start();
        server.create_company("bench_push", "bench-pass", "Bench Push");
        server.create_company("bench_pull", "bench-pass", "Bench Pull");
        server.create_company("bench_direct", "bench-pass", "Bench Direct");
        push_token = server.service().login("bench_push", "bench-pass").at("token");
        pull_token = server.service().login("bench_pull", "bench-pass").at("token");

        // 100,000 events for the pull, stored in-process in batches of 1000
        // (documents carry their numbers, so no announcements are added).
        Credentials creds{pull_token, "", "", ""};
        // Runs on across the batches, so no document number is used twice.
        int doc = 0;
        for (int stored = 0; stored < kPullEvents;) {
            json events = json::array();
            // The limits are tested before each document, and a document adds all its events at
            // once. The count therefore comes from the size of the array, not from an assumed
            // number per document; the pull below confirms the exact total.
            while (events.size() < 1000 && stored + static_cast<int>(events.size()) < kPullEvents) {
                ++doc;
                add_document(events, "pull", doc, doc);
            }
            stored += static_cast<int>(events.size());
            server.service().push(creds,
                                  json{{"device_id", "DESKTOP-BENCH-SEED"}, {"events", events}});
        }

        // Opened on the server's own database and only after the companies exist, because
        // company_row looks them up there.
        direct = pg_uri.empty() ? direct_sqlite(server.db_path())
                                : direct_postgres(server.pg_conninfo());
        pull_row = direct->company_row("bench_pull");
        direct_push_row = direct->company_row("bench_direct");

        // Once, outside the timings: a pull answers every event.
        httplib::Client cli("127.0.0.1", server.port());
        cli.set_read_timeout(300, 0);
        // Checks the seeding through the same route and device the benchmark uses, so a short
        // answer stops the program before anything is timed.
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

// Keyed by the store name that STORE_BENCH passes to the benchmarks. PostgreSQL has no entry when
// no server is configured.
std::map<std::string, std::unique_ptr<StoreFixture>> g_stores;

StoreFixture* store_or_skip(benchmark::State& state, const std::string& name) {
    // Uses find because operator[] would insert a null fixture, which main's loop over the map
    // would then dereference.
    auto it = g_stores.find(name);
    if (it == g_stores.end() || !it->second) {
        state.SkipWithError(("no " + name + " server (VELMORA_TEST_PG is not set)").c_str());
        return nullptr;
    }
    return it->second.get();
}

void BM_CloudPush10k(benchmark::State& state, const std::string& store) {
    StoreFixture* f = store_or_skip(state, store);
    if (!f) return;
    // One client with keep-alive serves the whole run, so the requests can share a connection
    // instead of each paying for a new one.
    httplib::Client cli("127.0.0.1", f->server.port());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);  // as libcurl, the desktop's client, does by default
    cli.set_read_timeout(60, 0);
    httplib::Headers headers{{"x-token", f->push_token}, {"Accept-Encoding", "identity"}};
    // Grows over all repetitions and both stores, so every iteration pushes under a new tag
    // (push1, push2 and so on) and not events that are already stored.
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> bodies =
            push_bodies("push" + std::to_string(++round), "DESKTOP-BENCH-PUSH", kPushEvents,
                        kPushBatch);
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

void BM_CloudPush10k_Baseline(benchmark::State& state, const std::string& store) {
    StoreFixture* f = store_or_skip(state, store);
    if (!f) return;
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The bodies are built and parsed while the clock is stopped, leaving the database work as
        // what the baseline measures.
        auto batches = direct_batches(push_bodies("direct" + std::to_string(++round),
                                                  "DESKTOP-BENCH-DIRECT", kPushEvents, kPushBatch));
        state.ResumeTiming();
        long long before = f->direct->count_events(f->direct_push_row);
        for (const auto& batch : batches) {
            f->direct->push(f->direct_push_row, "DESKTOP-BENCH-DIRECT", batch);
        }
        // The closing count is a check and not part of a push, so it is kept out of the time.
        state.PauseTiming();
        // The same rows as the service stores: each event and, for each
        // document, the announcement of its number.
        long long added = f->direct->count_events(f->direct_push_row) - before;
        state.ResumeTiming();
        // One document per four events: 10,000 events bring 2,500 announcements, so 12,500 rows
        // must have been added. Any other number means the baseline did different work from the
        // service, and the run is rejected.
        if (added != kPushEvents + kPushEvents / 4) {
            state.SkipWithError(("the direct push stored " + std::to_string(added) + " events")
                                    .c_str());
            break;
        }
    }
    // Counts the pushed events only, without the announcements, to match the rate of the HTTP run.
    state.counters["events/s"] =
        benchmark::Counter(kPushEvents, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CloudPull100k(benchmark::State& state, const std::string& store) {
    StoreFixture* f = store_or_skip(state, store);
    if (!f) return;
    httplib::Client cli("127.0.0.1", f->server.port());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    cli.set_read_timeout(300, 0);
    httplib::Headers headers{{"x-token", f->pull_token}, {"Accept-Encoding", "identity"}};
    // Starting from sequence 0 makes every iteration ask for the whole log again.
    std::string path = std::string("/v1/sync/pull/") + kPullDevice + "?since_seq=0";
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The time covers the request until the complete body has arrived; the JSON isn't parsed
        // here.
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

void BM_CloudPull100k_Baseline(benchmark::State& state, const std::string& store) {
    StoreFixture* f = store_or_skip(state, store);
    if (!f) return;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // pull adds to this value, so without the reset the figure would grow with each iteration.
        bytes = 0;
        long long rows = f->direct->pull(f->pull_row, kPullDevice, bytes);
        if (rows != kPullEvents) {
            state.SkipWithError("the direct SELECT saw the wrong number of rows");
            break;
        }
    }
    // Bytes of the text columns alone, while the HTTP run reports the whole JSON body, so the two
    // MB figures aren't expected to match.
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// Registers fn for both stores. The second argument of BENCHMARK_CAPTURE becomes the name suffix,
// as in BM_CloudPush10k/SQLite, and the string is the key into g_stores. The last statement has no
// semicolon because the place of use supplies it.
#define STORE_BENCH(fn, iterations)                                   \
    BENCHMARK_CAPTURE(fn, SQLite, std::string("SQLite"))              \
        ->Unit(benchmark::kMillisecond)                               \
        ->UseRealTime()                                               \
        ->Iterations(iterations)                                      \
        ->Repetitions(5)                                              \
        ->ReportAggregatesOnly(true);                                 \
    BENCHMARK_CAPTURE(fn, PostgreSQL, std::string("PostgreSQL"))      \
        ->Unit(benchmark::kMillisecond)                               \
        ->UseRealTime()                                               \
        ->Iterations(iterations)                                      \
        ->Repetitions(5)                                              \
        ->ReportAggregatesOnly(true)

// Pushes run once per repetition since each iteration enlarges the log; pulls only read and can be
// repeated.
STORE_BENCH(BM_CloudPush10k, 1);
STORE_BENCH(BM_CloudPush10k_Baseline, 1);
STORE_BENCH(BM_CloudPull100k, 3);
STORE_BENCH(BM_CloudPull100k_Baseline, 3);

}  // namespace

// Arguments are checked before the fixtures are built, so a mistyped option fails at once instead
// of after the seeding.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        g_stores["SQLite"] = std::make_unique<StoreFixture>("");
        const char* pg = std::getenv("VELMORA_TEST_PG");
        if (pg && *pg) {
            g_stores["PostgreSQL"] = std::make_unique<StoreFixture>(pg);
        } else {
            std::cout << "VELMORA_TEST_PG is not set: the PostgreSQL runs are skipped" << std::endl;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cloud store bench setup failed: %s\n", e.what());
        return 1;
    }
    for (const auto& [name, f] : g_stores) {
        std::cout << name << " pull answer: " << kPullEvents << " events, "
                  << static_cast<double>(f->pull_body_bytes) / 1e6 << " MB" << std::endl;
    }

    velmora::cloud::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const char* store : {"SQLite", "PostgreSQL"}) {
        for (const char* what : {"BM_CloudPush10k", "BM_CloudPull100k"}) {
            auto run = reporter.medians.find(std::string(what) + "/" + store);
            // The suffix goes before the store name, giving for example
            // BM_CloudPush10k_Baseline/SQLite.
            auto base = reporter.medians.find(std::string(what) + "_Baseline/" + store);
            // A pair with a missing side, as after a skipped store, or with a zero baseline is
            // passed over, which also avoids a division by zero.
            if (run == reporter.medians.end() || base == reporter.medians.end() ||
                base->second <= 0) {
                continue;
            }
            // Time over time, so larger means more overhead: 900 ms through the service against
            // 300 ms direct prints 3.00x.
            std::printf("%s / %s_Baseline on %s (medians): %.2fx\n", what, what, store,
                        run->second / base->second);
        }
    }
    // Stops the servers while main is still running rather than during static destruction.
    g_stores.clear();
    return 0;
}
