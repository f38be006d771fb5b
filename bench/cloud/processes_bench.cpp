// Whether more velmora-cloud processes on one PostgreSQL database push
// more: twelve shops push at once, each 2,000 events in batches of 50 over
// its own connection, to one process or spread over three.
//   BM_PgPushThreeProcesses            shop i to process i % 3
//   BM_PgPushThreeProcesses_Baseline   every shop to the same process
// The processes are this build's velmora-cloud, on a fresh schema of the
// server VELMORA_TEST_PG names (scripts/bench starts one); without it the
// runs are skipped.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_events.h"
#include "median_reporter.h"
#include "cloud_process.h"
#include "pg_env.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora::cloud::bench;
using velmora::cloud::testing::PgSchema;
using velmora::cloud::testing::Process;
using velmora::cloud::testing::port_from;

// Measures how push throughput changes when the same load goes to one service process or to
// several that share one database. main builds a single Fleet before the benchmarks run, and both
// benchmarks go through push_from_every_shop, which differs only in how many of the fleet's ports
// it uses. Every process therefore runs during both measurements, busy or idle. The reporter keeps
// the median times, from which main prints the ratio before it tears the fleet down.
constexpr int kProcesses = 3;
// A multiple of kProcesses, so the spread run gives each process the same load: 12 shops over 3
// processes is 4 each.
constexpr int kShops = 12;
constexpr int kEventsPerShop = 2000;
// 2,000 events in batches of 50 make 40 requests per shop, 480 per iteration.
constexpr int kBatch = 50;
const char* kMasterPassword = "bench-operator-pass";

// Owns the schema, the temporary folder and the processes for the whole program run. The
// constructor throws on the first step that fails, so a Fleet that exists is ready to take pushes.
struct Fleet {
    std::unique_ptr<PgSchema> schema;
    fs::path dir;
    std::vector<std::unique_ptr<Process>> processes;
    std::vector<int> ports;
    // Indexed by shop and issued by process 0, yet sent to whichever process the shop pushes to,
    // so a token must hold across processes on the same schema.
    std::vector<std::string> tokens;  // one per shop

    explicit Fleet(const std::string& uri) {
        schema = std::make_unique<PgSchema>(uri);
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/velmora-cloud-bench-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        // The temporary stream closes at the end of this statement, so the password is on disk
        // before a process is told to read it.
        std::ofstream(dir / "master.pw") << kMasterPassword << "\n";
        for (int i = 0; i < kProcesses; ++i) {
            // Port 0 lets the system choose a free port, so the processes can't collide; the
            // chosen one is read from the output below.
            processes.push_back(std::make_unique<Process>(
                std::vector<std::string>{"--pg", schema->conninfo(), "--port", "0", "--quiet",
                                         "--master-user", "operator", "--master-password-file",
                                         (dir / "master.pw").string()},
                std::vector<std::string>{}, VELMORA_CLOUD_EXE));
            Process& p = *processes.back();
            // The port can only be parsed once this line has been printed, so the wait has to come
            // before port_from.
            if (!p.wait_for_output("listening on", 60)) {
                throw std::runtime_error("velmora-cloud did not start: " + p.out() + p.err());
            }
            ports.push_back(port_from(p.out()));
        }
        // Accounts are created through the first process only, since all processes work on the
        // same schema.
        httplib::Client op("127.0.0.1", ports[0]);
        op.set_read_timeout(60, 0);
        httplib::Headers master{{"x-username", "operator"}, {"x-password", kMasterPassword}};
        for (int s = 0; s < kShops; ++s) {
            std::string user = "bench_shop" + std::to_string(s);
            json body{{"username", user}, {"password", "bench-pass"}, {"company_name", user}};
            auto r = op.Post("/v1/master/create_account", master, body.dump(), "application/json");
            // A request without a response gives an empty result, so it is tested before the
            // status is read.
            if (!r || r->status != 201) throw std::runtime_error("cannot create " + user);
            auto login = op.Get("/v1/auth/login", {{"x-username", user}, {"x-password", "bench-pass"}});
            if (!login || login->status != 200) throw std::runtime_error("cannot sign in " + user);
            tokens.push_back(json::parse(login->body).at("token"));
        }
    }
    ~Fleet() {
        // The processes use the schema and were given a file in the folder, so they are let go
        // first. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        processes.clear();
        schema.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Stays null when no server is configured, which the benchmarks take as the sign to skip.
std::unique_ptr<Fleet> g_fleet;

// Shop s pushes to process s % spread: with a spread of 3 shop 7 goes to process 1, with a spread
// of 1 every shop goes to process 0.
void push_from_every_shop(benchmark::State& state, int spread) {
    if (!g_fleet) {
        state.SkipWithError("no PostgreSQL server (VELMORA_TEST_PG is not set)");
        return;
    }
    // Shared by both benchmarks and all repetitions, so each iteration gets tags not used before,
    // such as r2s7 for shop 7 in round 2. Repeated tags could produce events the database already
    // holds.
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        std::vector<std::vector<std::string>> bodies;
        for (int s = 0; s < kShops; ++s) {
            const std::string shop = std::to_string(s);
            const std::string tag = std::string("r").append(std::to_string(round)).append("s") + shop;
            bodies.push_back(push_bodies(tag, std::string("DESKTOP-BENCH-") + shop, kEventsPerShop,
                                         kBatch));
        }
        // Atomic because all shop threads may count into it at once.
        std::atomic<int> failures{0};
        state.ResumeTiming();
        std::vector<std::thread> shops;
        for (int s = 0; s < kShops; ++s) {
            // The shop number is captured by value because the loop changes it while threads
            // start. The rest is captured by reference, which holds because every thread is joined
            // before those locals go away.
            shops.emplace_back([&, s] {
                httplib::Client cli("127.0.0.1", g_fleet->ports[static_cast<std::size_t>(s % spread)]);
                cli.set_keep_alive(true);
                cli.set_tcp_nodelay(true);
                cli.set_read_timeout(120, 0);
                httplib::Headers h{{"x-token", g_fleet->tokens[static_cast<std::size_t>(s)]},
                                   {"Accept-Encoding", "identity"}};
                // A shop sends its next batch only after the last one is answered, so at most
                // twelve requests are in flight.
                for (const std::string& body : bodies[static_cast<std::size_t>(s)]) {
                    auto r = cli.Post("/v1/sync/push", h, body, "application/json");
                    if (!r || r->status != 200) ++failures;
                }
            });
        }
        // The join is inside the timed part, so an iteration lasts as long as its slowest shop.
        for (auto& t : shops) t.join();
        if (failures > 0) {
            state.SkipWithError("pushes failed");
            break;
        }
    }
    // 12 times 2,000 is 24,000 events per iteration; the counter kind scales that by the
    // iterations and divides by the time.
    state.counters["events/s"] = benchmark::Counter(kShops * kEventsPerShop,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PgPushThreeProcesses(benchmark::State& state) { push_from_every_shop(state, kProcesses); }
void BM_PgPushThreeProcesses_Baseline(benchmark::State& state) { push_from_every_shop(state, 1); }

// Real time is needed because the work happens in other threads and processes, which the CPU time
// of this thread would miss.
BENCHMARK(BM_PgPushThreeProcesses_Baseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PgPushThreeProcesses)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const char* pg = std::getenv("VELMORA_TEST_PG");
    // An empty variable counts as unset. A server that is named but fails during setup ends the
    // program with 1 instead of skipping.
    if (pg && *pg) {
        try {
            g_fleet = std::make_unique<Fleet>(pg);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "processes bench setup failed: %s\n", e.what());
            return 1;
        }
    } else {
        std::cout << "VELMORA_TEST_PG is not set: the PostgreSQL runs are skipped" << std::endl;
    }
    velmora::cloud::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto one = reporter.medians.find("BM_PgPushThreeProcesses_Baseline");
    auto three = reporter.medians.find("BM_PgPushThreeProcesses");
    // A skipped benchmark leaves no median, and then no ratio is printed.
    if (one != reporter.medians.end() && three != reporter.medians.end() && three->second > 0) {
        // Both runs push the same number of events, so throughput is the inverse of time: 3,000 ms
        // on one process against 1,500 ms on three prints 2.00x.
        std::printf("push throughput, %d processes / 1 process (medians): %.2fx\n", kProcesses,
                    one->second / three->second);
    }
    // Released here so that the processes and the schema go while main is still running, not
    // during static destruction.
    g_fleet.reset();
    return 0;
}
