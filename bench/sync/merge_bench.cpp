// Applying one large pull answer, against inserting the same rows directly.
//   BM_MergePull100k            one answer of 100,000 events, chunked commits
//   BM_MergePull10k             the same mix at 10,000 events (scaling)
//   BM_MergePull100k_Baseline   the same rows, prepared INSERTs, one transaction
//   BM_MergePull100k_PerEventCommit  the answer with one commit per event
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/pull_reader.h"

using namespace velmora;
using Json = nlohmann::ordered_json;

namespace {

// 1 customer, 1 invoice and 2 items per group of 4 events.
std::string make_answer(int events) {
    Json a = Json::object();
    Json& evs = a["events"] = Json::array();
    const int groups = events / 4;
    std::int64_t seq = 0;
    for (int g = 0; g < groups; ++g) {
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
        auto db = store::get_db(bdb->path);
        state.ResumeTiming();
        // The answer's bytes as the client reads them.
        sync::PullResult answer;
        if (!sync::read_pull_answer(text, answer)) state.SkipWithError("answer not read");
        sync::apply_pull_events(*db, answer.events, 0, chunk);
        state.PauseTiming();
        if (store::get_last_seq(*db) != events) state.SkipWithError("position not stored");
        db.reset();
        bdb.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * events);
}

void BM_MergePull100k(benchmark::State& s) { merge(s, 100000, 2000); }
void BM_MergePull10k(benchmark::State& s) { merge(s, 10000, 2000); }
void BM_MergePull100k_PerEventCommit(benchmark::State& s) { merge(s, 100000, 1); }

void BM_MergePull100k_Baseline(benchmark::State& state) {
    const int groups = 25000;
    for (auto _ : state) {
        state.PauseTiming();
        auto bdb = std::make_unique<BenchDb>();
        auto db = store::get_db(bdb->path);
        state.ResumeTiming();
        db->exec("BEGIN");
        {
        SQLite::Statement c(*db,
                            "INSERT INTO customers (customer_id, first_name, last_name, phone, city,"
                            " created_at, updated_at, synced) VALUES (?,?,?,?,?,?,?,1)");
        SQLite::Statement i(*db,
                            "INSERT INTO invoices (invoice_id, invoice_number, customer_id, customer_name,"
                            " first_name, last_name, invoice_date, amount_cents, payment_method, status,"
                            " from_mobile, created_at, updated_at, synced)"
                            " VALUES (?,?,?,?,?,?,?,?,?,?,1,?,?,1)");
        SQLite::Statement l(*db,
                            "INSERT INTO invoice_lines (invoice_id, service, price, remote_item_id)"
                            " VALUES (?,?,?,?)");
        const std::string now = store::now_iso();
        for (int g = 0; g < groups; ++g) {
            const std::string cid = "cust-" + std::to_string(g);
            const std::string iid = "inv-" + std::to_string(g);
            const std::string first = "FIRST" + std::to_string(g);
            c.bind(1, cid);
            c.bind(2, first);
            c.bind(3, "LAST");
            c.bind(4, "805-555-0142");
            c.bind(5, "VENTURA");
            c.bind(6, now);
            c.bind(7, now);
            c.exec();
            c.reset();
            i.bind(1, iid);
            i.bind(2, g + 1);
            i.bind(3, cid);
            i.bind(4, first + " LAST");
            i.bind(5, first);
            i.bind(6, "LAST");
            i.bind(7, "2024-05-01");
            i.bind(8, 5999);
            i.bind(9, "CASH");
            i.bind(10, "PAID");
            i.bind(11, now);
            i.bind(12, now);
            i.exec();
            i.reset();
            for (int k = 0; k < 2; ++k) {
                l.bind(1, iid);
                l.bind(2, "Smog Test");
                l.bind(3, 29.99);
                l.bind(4, iid + "-item-" + std::to_string(k));
                l.exec();
                l.reset();
            }
        }
        }
        db->exec("COMMIT");
        state.PauseTiming();
        db.reset();
        bdb.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * groups * 4);
}

}  // namespace

BENCHMARK(BM_MergePull100k_Baseline)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_MergePull10k)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_MergePull100k)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_MergePull100k_PerEventCommit)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

BENCHMARK_MAIN();
