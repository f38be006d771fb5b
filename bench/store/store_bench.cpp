// Upserting customers with one vehicle each through the record writers,
// against two plain prepared INSERTs in one transaction.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "store/db.h"
#include "store/records.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

struct Row {
    std::string first, last, plate, vin;
};

// First name, plate and VIN are unique per row, so no row can match an earlier one by plate or
// VIN. Last names repeat among 1,000 values: i = 143 gives 1001 % 1000 = 1, or LAST1. Rows are
// made before the timing loop, so building the strings is not measured.
std::vector<Row> make_rows(int n) {
    std::vector<Row> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
        // append() rather than "x" + s: GCC 12 warns falsely on the latter at -O2.
        Row r;
        r.first.append("FIRST").append(std::to_string(i));
        r.last.append("LAST").append(std::to_string(i * 7 % 1000));
        r.plate.append("P").append(std::to_string(1000000 + i));
        r.vin.append("VIN").append(std::to_string(90000000 + i));
        rows.push_back(std::move(r));
    }
    return rows;
}

// The process id separates concurrent runs and the counter separates calls within one. Leftovers
// of an earlier process with the same id are cleared first, including SQLite's -wal and -shm
// files, since an old log must not sit beside a new database. Removing a file that does not exist
// is not an error.
fs::path fresh_file() {
    static int n = 0;
    fs::path p = fs::temp_directory_path() / ("velmora-bench-store-" + std::to_string(::getpid()) +
                                              "-" + std::to_string(++n) + ".db");
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(p.string() + ext);
    store::init_db(p);
    store::migrate_db(p);
    return p;
}

void remove_file(const fs::path& p) {
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(p.string() + ext);
}

void BM_StoreUpsert(benchmark::State& state) {
    auto rows = make_rows(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration needs its own empty database: on a reused file the same rows would
        // already be there and the upserts would meet existing records. Creating and deleting it
        // happens with the clock stopped.
        fs::path p = fresh_file();
        auto db = store::get_db(p);
        state.ResumeTiming();
        // All the upserts run under one group with a single commit after the last row, to match
        // the single COMMIT of the baseline.
        store::WriteGroup g(*db);
        for (const Row& r : rows) {
            store::CustomerFields c;
            c.first_name = r.first;
            c.last_name = r.last;
            // The returned id ties the vehicle to its customer, so the customer has to be written
            // first.
            std::string id = store::upsert_customer(*db, c);
            store::upsert_vehicle(*db, id, r.vin, r.plate, "FORD", "F150", "2012");
        }
        g.commit();
        state.PauseTiming();
        db.reset();
        remove_file(p);
        state.ResumeTiming();
    }
    // An item is a customer together with its vehicle, so 10,000 items stand for 20,000 records.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StoreUpsert_Baseline(benchmark::State& state) {
    auto rows = make_rows(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        fs::path p = fresh_file();
        auto db = store::get_db(p);
        state.ResumeTiming();
        {
        // The block around this part destroys both statements before db.reset(), so none is left
        // open on the connection when it is released.
        db->exec("BEGIN");
        SQLite::Statement c(*db,
                            "INSERT INTO customers (customer_id, first_name, last_name, "
                            "created_at, updated_at) VALUES (?,?,?,?,?)");
        SQLite::Statement v(*db,
                            "INSERT INTO vehicles (vehicle_id, customer_id, vin, plate, make, "
                            "model, year, updated_at) VALUES (?,?,?,?,?,?,?,?)");
        for (const Row& r : rows) {
            // Ids and timestamps are made inside the timed part, so the floor includes their cost.
            // The customer id is kept in a variable because the vehicle row needs it too.
            std::string id = store::new_uuid();
            std::string now = store::now_iso();
            c.bind(1, id);
            c.bind(2, r.first);
            c.bind(3, r.last);
            c.bind(4, now);
            c.bind(5, now);
            c.exec();
            c.reset();
            v.bind(1, store::new_uuid());
            v.bind(2, id);
            v.bind(3, r.vin);
            v.bind(4, r.plate);
            v.bind(5, "FORD");
            v.bind(6, "F150");
            v.bind(7, "2012");
            v.bind(8, now);
            v.exec();
            v.reset();
        }
        // The commit is timed as well, since that is where much of the writing to disk happens.
        db->exec("COMMIT");
        }
        state.PauseTiming();
        db.reset();
        remove_file(p);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Two sizes a factor of ten apart show whether the time grows in step with the number of rows.
BENCHMARK(BM_StoreUpsert)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
    ->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_StoreUpsert_Baseline)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
    ->Repetitions(3)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
