// Customers screen at 50,000 customers.
//
// Pairs to compare (medians):
//   BM_Customers_Refresh         vs BM_Customers_Refresh_Baseline_PlainSelect          (goal <= 2x)
//   BM_Customers_SearchKeystroke vs BM_Customers_SearchKeystroke_Baseline_SubstringScan (goal <= 2x)
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backoffice/customers_data.h"
#include "backoffice/customers_model.h"
#include "store/db.h"

namespace {

using namespace velmora;
using namespace velmora::backoffice;

const char* const kFirst[] = {"JOHN", "MARIA", "WEI", "AHMED", "OLGA", "JOSÉ", "PRIYA", "LIAM", "ANA", "TOM"};
const char* const kLast[] = {"SMITH", "GARCIA", "CHEN", "KHAN", "IVANOVA", "MUÑOZ", "PATEL", "BROWN", "", ""};
const char* const kCompany[] = {"", "", "", "ACME TRUCKING", "", "BAY FLEET LLC", "", "", "SUNRISE TAXI", ""};
const char* const kCity[] = {"SACRAMENTO", "DAVIS", "FRESNO", "OAKLAND", "STOCKTON"};

store::Db& db_for(int n) {
    static std::map<int, store::DbPtr> dbs;
    auto& p = dbs[n];
    if (p) return *p;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velmora_customers_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / ("customers_" + std::to_string(n) + ".db");
    std::filesystem::remove(path);
    store::init_db(path);
    store::migrate_db(path);
    p = store::get_db(path);
    SQLite::Transaction tx(*p);
    SQLite::Statement c(*p,
                        "INSERT INTO customers (customer_id, first_name, last_name, company_name, phone, email, "
                        "city, created_at, updated_at) VALUES (?,?,?,?,?,?,?,'2024-01-01T00:00:00','2024-01-01T00:00:00')");
    for (int i = 0; i < n; ++i) {
        char phone[16];
        std::snprintf(phone, sizeof phone, "%03d-%03d-%04d", 200 + i % 700, (i * 7) % 1000, (i * 13) % 10000);
        c.bind(1, "cust-" + std::to_string(i));
        c.bind(2, kFirst[i % 10]);
        c.bind(3, std::string(kLast[(i / 10) % 10]) + (i % 3 == 0 ? std::to_string(i) : ""));
        c.bind(4, kCompany[(i / 7) % 10]);
        c.bind(5, phone);
        c.bind(6, "user" + std::to_string(i) + "@mail.com");
        c.bind(7, kCity[i % 5]);
        c.exec();
        c.reset();
    }
    tx.commit();
    return *p;
}

void BM_Customers_Refresh(benchmark::State& state) {
    store::Db& db = db_for(static_cast<int>(state.range(0)));
    CustomersModel model;
    for (auto _ : state) {
        model.refresh(db, "");
        benchmark::DoNotOptimize(model.shown());
    }
    state.counters["customers"] = model.read();
}

struct PlainRow {
    std::string id, first, last, company, phone, email, city;
};

// The same columns in the same order, copied into memory and nothing else.
void BM_Customers_Refresh_Baseline_PlainSelect(benchmark::State& state) {
    store::Db& db = db_for(static_cast<int>(state.range(0)));
    std::size_t n = 0;
    for (auto _ : state) {
        std::vector<PlainRow> rows;
        SQLite::Statement q(db,
                            "SELECT customer_id, first_name, last_name, company_name, phone, email, city FROM "
                            "customers ORDER BY CASE WHEN last_name <> '' THEN last_name WHEN company_name <> '' "
                            "THEN company_name ELSE first_name END");
        while (q.executeStep()) {
            auto s = [&](int i) { return q.getColumn(i).getString(); };
            rows.push_back(PlainRow{s(0), s(1), s(2), s(3), s(4), s(5), s(6)});
        }
        n = rows.size();
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["customers"] = static_cast<double>(n);
}

// Two searches neither of which extends the other: every keystroke scans
// all texts.
const char* const kQueries[2] = {"555", "garcia"};

void BM_Customers_SearchKeystroke(benchmark::State& state) {
    store::Db& db = db_for(static_cast<int>(state.range(0)));
    CustomersModel model;
    model.refresh(db, "");
    int k = 0;
    for (auto _ : state) {
        model.set_query(normalize_query(kQueries[k]));
        k ^= 1;
        benchmark::DoNotOptimize(model.shown());
    }
    state.counters["shown"] = model.shown();
}

void BM_Customers_SearchKeystroke_Baseline_SubstringScan(benchmark::State& state) {
    store::Db& db = db_for(static_cast<int>(state.range(0)));
    std::vector<std::string> texts;
    load_customers(db, texts);
    int k = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        const std::string q = kQueries[k];
        k ^= 1;
        hits = 0;
        for (const auto& t : texts) hits += t.find(q) != std::string::npos;
        benchmark::DoNotOptimize(hits);
    }
    state.counters["shown"] = static_cast<double>(hits);
}

#define CUSTOMERS_ARGS ->Arg(50000)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)

BENCHMARK(BM_Customers_Refresh_Baseline_PlainSelect) CUSTOMERS_ARGS;
BENCHMARK(BM_Customers_Refresh) CUSTOMERS_ARGS;
BENCHMARK(BM_Customers_SearchKeystroke_Baseline_SubstringScan) CUSTOMERS_ARGS;
BENCHMARK(BM_Customers_SearchKeystroke) CUSTOMERS_ARGS;

}  // namespace

BENCHMARK_MAIN();
