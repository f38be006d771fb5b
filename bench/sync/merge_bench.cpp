// Applying one large pull answer, against inserting the same rows directly.
//   BM_MergePull100k            one answer of 100,000 events, chunked commits
//   BM_MergePull10k             the same mix at 10,000 events (scaling)
//   BM_MergePull100k_Baseline   the same rows, prepared INSERTs, one transaction
//   BM_MergePull100k_PerEventCommit  the answer with one commit per event
//   BM_MergePaged/N             N events in answers of 5,000, as the client asks
//                               for them, on a connection set up as the pull's
//                               (growth from 100,000 to 1,000,000)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "baseline_rows.h"
#include "store/db.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/pull_reader.h"

using namespace velmora;
using Json = nlohmann::ordered_json;

namespace {

// 1 customer, 1 invoice and 2 items per group of 4 events, groups
// [first, first + groups).
std::string make_answer(int events, int first = 0) {
    Json a = Json::object();
    Json& evs = a["events"] = Json::array();
    const int groups = events / 4;
    std::int64_t seq = std::int64_t{first} * 4;
    for (int g = first; g < first + groups; ++g) {
        const std::string cid = "cust-" + std::to_string(g);
        const std::string iid = "inv-" + std::to_string(g);
        evs.push_back({{"seq", ++seq}, {"entity", "customer"}, {"action", "upsert"},
                       {"payload", {{"customer_id", cid}, {"first_name", "FIRST" + std::to_string(g)},
                                    {"last_name", "LAST"}, {"phone", "8055550142"}, {"city", "VENTURA"}}}});
        evs.push_back({{"seq", ++seq}, {"entity", "invoice"}, {"action", "upsert"},
                       {"payload", {{"invoice_id", iid}, {"invoice_number", g + 1}, {"customer_id", cid},
                                    {"customer_name", "FIRST" + std::to_string(g) + " LAST"},
                                    {"invoice_date", "2024-05-01"}, {"amount_cents", 5999},
                                    {"payment_method", "CASH"}, {"status", "PAID"}}}});
        for (int k = 0; k < 2; ++k)
            evs.push_back({{"seq", ++seq}, {"entity", "invoice_item"}, {"action", "upsert"},
                           {"payload", {{"invoice_id", iid}, {"id", iid + "-item-" + std::to_string(k)},
                                        {"service", "Smog Test"}, {"unit_price_cents", 2999}, {"qty", 1}}}});
    }
    return a.dump();
}

struct BenchDb {
    BenchDb() {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        path = dir / "local.db";
        store::init_db(path);
        store::migrate_db(path);
    }
    ~BenchDb() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir, path;
};

void merge(benchmark::State& state, int events, std::size_t chunk) {
    sync::set_log_stdout(false);
    const std::string text = make_answer(events);
    for (auto _ : state) {
        state.PauseTiming();
        auto bdb = std::make_unique<BenchDb>();
        auto db = store::get_db_one_thread(bdb->path);  // as the sync engine connects
        state.ResumeTiming();
        // The answer's bytes as the client reads them.
        sync::PullResult answer;
        if (!sync::read_pull_page(text, answer)) state.SkipWithError("answer not read");
        sync::apply_pull_page_events(*db, *answer.page, 0, chunk);
        state.PauseTiming();
        if (store::get_last_seq(*db) != events) state.SkipWithError("position not stored");
        db.reset();
        bdb.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * events);
}

// The pages a client gets for `events`, applied one after the other.
void merge_paged(benchmark::State& state) {
    constexpr int kPage = 5000;
    sync::set_log_stdout(false);
    const int events = static_cast<int>(state.range(0));
    std::vector<std::string> pages;
    for (int done = 0; done < events; done += kPage) pages.push_back(make_answer(kPage, done / 4));
    for (auto _ : state) {
        state.PauseTiming();
        auto bdb = std::make_unique<BenchDb>();
        auto db = store::get_db_one_thread(bdb->path);  // as the sync engine connects
        // The pull's own settings (SyncEngine::open_db, pull_locked).
        db->exec("PRAGMA cache_size=-2000");
        db->exec("PRAGMA synchronous=NORMAL");
        state.ResumeTiming();
        std::int64_t since = 0;
        for (const std::string& text : pages) {
            sync::PullResult answer;
            if (!sync::read_pull_page(text, answer)) state.SkipWithError("answer not read");
            sync::apply_pull_page_events(*db, *answer.page, since, 2000);
            since += kPage;
        }
        state.PauseTiming();
        if (store::get_last_seq(*db) != events) state.SkipWithError("position not stored");
        db.reset();
        bdb.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * events);
}

void BM_MergePaged(benchmark::State& s) { merge_paged(s); }
void BM_MergePull100k(benchmark::State& s) { merge(s, 100000, 2000); }
void BM_MergePull10k(benchmark::State& s) { merge(s, 10000, 2000); }
void BM_MergePull100k_PerEventCommit(benchmark::State& s) { merge(s, 100000, 1); }

void BM_MergePull100k_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto bdb = std::make_unique<BenchDb>();
        auto db = store::get_db_one_thread(bdb->path);  // as the sync engine connects
        state.ResumeTiming();
        benchsupport::insert_baseline_rows(*db);
        state.PauseTiming();
        db.reset();
        bdb.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * benchsupport::kBaselineGroups * 4);
}

}  // namespace

BENCHMARK(BM_MergePull100k_Baseline)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_MergePull10k)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_MergePull100k)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_MergePaged)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_MergePull100k_PerEventCommit)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

BENCHMARK_MAIN();
