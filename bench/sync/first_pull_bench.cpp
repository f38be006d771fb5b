// A new desktop's first pull over HTTP from the stand-in service, pages and
// merge included, against storing the same rows directly.
//   BM_FirstPull100k           pull from zero of 100,000 events into an empty database
//   BM_FirstPull100k_Baseline  the same rows, prepared INSERTs, one transaction
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "baseline_rows.h"
#include "cloud/service.h"
#include "cloud/test_server.h"
#include "store/db.h"
#include "sync/engine.h"
#include "sync/log.h"

using namespace velmora;
using nlohmann::json;

namespace {

// Must stay a multiple of 4, the events in a group, and equal to 4 * kBaselineGroups for the two
// benchmarks to store the same number of rows.
constexpr int kEvents = 100000;

// The mix of the merge benchmark: a customer, its document and two lines.
void add_group(json& events, int g) {
    const std::string cid = "cust-" + std::to_string(g);
    const std::string iid = "inv-" + std::to_string(g);
    // The event id joins kind and group, such as i-7, and so is unique across the whole history.
    // The seq is only the position within the current batch and starts again at 0 with each new
    // array.
    auto ev = [&](const std::string& kind, const char* entity, json payload) {
        events.push_back({{"event_id", kind + "-" + std::to_string(g)},
                          {"seq", static_cast<int>(events.size())},
                          {"entity", entity},
                          {"action", "upsert"},
                          {"payload", std::move(payload)}});
    };
    // The customer comes before its invoice and the invoice before its lines, so an event refers
    // only to records already sent.
    ev("c", "customer",
       {{"customer_id", cid}, {"first_name", "FIRST" + std::to_string(g)}, {"last_name", "LAST"},
        {"phone", "8055550142"}, {"city", "VENTURA"}});
    ev("i", "invoice",
       {{"invoice_id", iid}, {"invoice_number", g + 1}, {"customer_id", cid},
        {"customer_name", "FIRST" + std::to_string(g) + " LAST"}, {"invoice_date", "2024-05-01"},
        {"amount_cents", 5999}, {"payment_method", "CASH"}, {"status", "PAID"}, {"finalized", true}});
    // The kinds l0 and l1 keep the event ids of the two lines apart.
    for (int k = 0; k < 2; ++k)
        ev(std::string(k == 0 ? "l0" : "l1"), "invoice_item",
           {{"item_id", iid + "-item-" + std::to_string(k)}, {"invoice_id", iid},
            {"name", "Smog Test"}, {"price", 2999}, {"discount", 0}});
}

// Seeds the whole history in its constructor: the server starts, the company is created, and the
// login yields the token that both the pushes and the engine's credentials use.
struct Service {
    cloud::TestServer server;
    sync::StaticCredentials creds;
    Service() {
        server.start();
        server.create_company("bench", "bench-pass", "Bench Shop");
        const json login = server.service().login("bench", "bench-pass");
        const std::string token = login.at("token");
        creds.set({token, login.value("company_id", ""), "Bench Shop", "bench", "bench-pass"});
        cloud::Credentials c{token, "", "", ""};
        // Only the inner loop advances g. Each pass pushes up to 250 groups, or 1,000 events, so
        // 25,000 groups take 100 pushes. They go straight to the service object and not over HTTP.
        for (int g = 0; g < kEvents / 4;) {
            json events = json::array();
            for (int n = 0; n < 250 && g < kEvents / 4; ++n) add_group(events, g++);
            server.service().push(c, json{{"device_id", "DESKTOP-SEED"}, {"events", events}});
        }
    }
};

// Does not own the service, which lives in main. It must be set before any benchmark runs, because
// BM_FirstPull100k uses it without a check.
Service* g_service = nullptr;

// A migrated database without pulled rows, in a directory of its own. Whatever has the database
// open must be released before this is destroyed, as the destructor deletes the directory.
struct EmptyDesktop {
    EmptyDesktop() {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("velmora-first-pull-" + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        store::init_db(dir / "local.db");
        store::migrate_db(dir / "local.db");
    }
    ~EmptyDesktop() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
};

void BM_FirstPull100k(benchmark::State& state) {
    // Keeps the engine's log lines out of the benchmark's output.
    sync::set_log_stdout(false);
    for (auto _ : state) {
        state.PauseTiming();
        auto desk = std::make_unique<EmptyDesktop>();
        sync::EngineConfig cfg;
        cfg.db_path = desk->dir / "local.db";
        cfg.api.api_base = g_service->server.base_url();
        cfg.device_id = [](store::Db&) { return std::string("DESKTOP-NEW"); };
        // The engine gets a pointer, so the credentials must outlive it; they do, as the service
        // lasts until main returns.
        cfg.credentials = &g_service->creds;
        auto engine = std::make_unique<sync::SyncEngine>(cfg);
        state.ResumeTiming();
        std::string error;
        if (!engine->force_pull_from_zero(&error)) state.SkipWithError(error.c_str());
        state.PauseTiming();
        auto db = store::get_db(cfg.db_path);
        // Two of every four events are lines, so a complete pull leaves 50,000. The check runs
        // with the clock stopped and keeps a partial pull from counting as a fast one.
        if (db->execAndGet("SELECT COUNT(*) FROM invoice_lines").getInt() != kEvents / 2)
            state.SkipWithError("not every line stored");
        // The check's connection and the engine go before desk, whose destructor removes the files
        // they use.
        db.reset();
        engine.reset();
        desk.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_FirstPull100k_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto desk = std::make_unique<EmptyDesktop>();
        auto db = store::get_db_one_thread(desk->dir / "local.db");  // as the sync engine connects
        state.ResumeTiming();
        benchsupport::insert_baseline_rows(*db);
        state.PauseTiming();
        db.reset();
        desk.reset();
        state.ResumeTiming();
    }
    // 25,000 * 4 equals kEvents, so the items per second of both benchmarks can be compared
    // directly.
    state.SetItemsProcessed(state.iterations() * benchsupport::kBaselineGroups * 4);
}

}  // namespace

// Iteration counts are fixed so that the library does not repeat these long runs to reach its
// minimum time. Three repetitions supply the aggregates.
BENCHMARK(BM_FirstPull100k_Baseline)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_FirstPull100k)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// Written out in place of BENCHMARK_MAIN because the service has to exist around the whole run. It
// is seeded once, after the flags are parsed and before the first benchmark, and is destroyed when
// main returns.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Service service;
    g_service = &service;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
