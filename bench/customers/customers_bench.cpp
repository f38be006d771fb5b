// Customers screen at 50,000 customers.
//
// Pairs to compare (medians):
//   BM_Customers_Refresh         vs BM_Customers_Refresh_Baseline_PlainSelect          (goal <= 2x)
//   BM_Customers_SearchKeystroke vs BM_Customers_SearchKeystroke_Baseline_SubstringScan (goal <= 2x)
//   BM_Customers_PulledChange    vs BM_Customers_PulledChange_Baseline_ReadRow          (goal <= 3x or <= 2 ms)
#include <benchmark/benchmark.h>

#include <QTableView>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <map>
#include <string>
#include <vector>

#include "backoffice/customers_data.h"
#include "backoffice/customers_model.h"
#include "store/db.h"
#include "../widgets_main.h"

namespace {

using namespace velmora;
using namespace velmora::backoffice;

// Times the customers model against the least work that could give the same result: a plain
// select, a substring scan or a read of one row. db_for fills one database per size from these
// tables, and all benchmarks of that size share it, including the rows the pulled-change run
// edits. The full refresh and the search use the model alone, while the pulled change also has a
// table view attached and times itself by hand. Data and random choices are fixed, so runs can be
// compared.
const char* const kFirst[] = {"JOHN", "MARIA", "WEI", "AHMED", "OLGA", "JOSÉ", "PRIYA", "LIAM", "ANA", "TOM"};
// The empty last names exercise the sort's fallback to company and then first name. Customer 80
// gets no last name and no company and sorts as JOHN, while customer 81, a multiple of 3, gets the
// last name 81.
const char* const kLast[] = {"SMITH", "GARCIA", "CHEN", "KHAN", "IVANOVA", "MUÑOZ", "PATEL", "BROWN", "", ""};
const char* const kCompany[] = {"", "", "", "ACME TRUCKING", "", "BAY FLEET LLC", "", "", "SUNRISE TAXI", ""};
const char* const kCity[] = {"SACRAMENTO", "DAVIS", "FRESNO", "OAKLAND", "STOCKTON"};

// Creates the database on first use and returns the same one afterwards. The framework may call a
// benchmark function several times, so filling it on each call would be very slow. The process id
// in the path keeps simultaneous runs apart.
store::Db& db_for(int n) {
    static std::map<int, store::DbPtr> dbs;
    // A reference into a std::map stays valid when other sizes are added later. A new entry starts
    // out null, which is what the next line tests.
    auto& p = dbs[n];
    if (p) return *p;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velmora_customers_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / ("customers_" + std::to_string(n) + ".db");
    // A file left by an earlier process with the same id would otherwise bring its rows along.
    std::filesystem::remove(path);
    store::init_db(path);
    store::migrate_db(path);
    p = store::get_db(path);
    // One transaction for all inserts, since SQLite would otherwise commit each row by itself.
    SQLite::Transaction tx(*p);
    SQLite::Statement c(*p,
                        "INSERT INTO customers (customer_id, first_name, last_name, company_name, phone, email, "
                        "city, created_at, updated_at) VALUES (?,?,?,?,?,?,?,'2024-01-01T00:00:00','2024-01-01T00:00:00')");
    for (int i = 0; i < n; ++i) {
        char phone[16];
        // Twelve characters and the terminator fit the 16 bytes. Customer 1234 gets 734-638-6042.
        std::snprintf(phone, sizeof phone, "%03d-%03d-%04d", 200 + i % 700, (i * 7) % 1000, (i * 13) % 10000);
        c.bind(1, "cust-" + std::to_string(i));
        c.bind(2, kFirst[i % 10]);
        c.bind(3, std::string(kLast[(i / 10) % 10]) + (i % 3 == 0 ? std::to_string(i) : ""));
        c.bind(4, kCompany[(i / 7) % 10]);
        c.bind(5, phone);
        c.bind(6, "user" + std::to_string(i) + "@mail.com");
        c.bind(7, kCity[i % 5]);
        c.exec();
        // A statement that has run must be reset before it can be bound and run again.
        c.reset();
    }
    tx.commit();
    return *p;
}

void BM_Customers_Refresh(benchmark::State& state) {
    store::Db& db = db_for(static_cast<int>(state.range(0)));
    CustomersModel model;
    for (auto _ : state) {
        // Reloads everything from the database each time; the empty query hides no customer.
        model.refresh(db, "");
        benchmark::DoNotOptimize(model.shown());
    }
    state.counters["customers"] = model.read();
}

// Filled by position in both baselines, so the order of the members must follow the column lists
// of their queries.
struct PlainRow {
    std::string id, first, last, company, phone, email, city;
};

// The same columns in the same order, copied into memory and nothing else.
void BM_Customers_Refresh_Baseline_PlainSelect(benchmark::State& state) {
    store::Db& db = db_for(static_cast<int>(state.range(0)));
    std::size_t n = 0;
    for (auto _ : state) {
        std::vector<PlainRow> rows;
        // Sorting is part of the baseline, because the screen needs its rows in order too.
        // Preparing the statement is timed as well.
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
    // The load happens before the loop, so only the change of query is timed.
    model.refresh(db, "");
    int k = 0;
    for (auto _ : state) {
        model.set_query(normalize_query(kQueries[k]));
        // Flips between 0 and 1, so each query differs from the one before and can't be answered
        // from an unchanged result.
        k ^= 1;
        benchmark::DoNotOptimize(model.shown());
    }
    // The count for whichever query ran last.
    state.counters["shown"] = model.shown();
}

void BM_Customers_SearchKeystroke_Baseline_SubstringScan(benchmark::State& state) {
    store::Db& db = db_for(static_cast<int>(state.range(0)));
    std::vector<std::string> texts;
    // Takes the search texts from the loader, so the scan runs over the application's own texts.
    load_customers(db, texts);
    int k = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        const std::string q = kQueries[k];
        k ^= 1;
        hits = 0;
        // Each text adds 0 or 1 however often the query occurs in it.
        for (const auto& t : texts) hits += t.find(q) != std::string::npos;
        benchmark::DoNotOptimize(hits);
    }
    state.counters["shown"] = static_cast<double>(hits);
}

// A pass of another computer that changed one customer of the open list:
// edited in place, and a new one put in (every other run) or taken out (the
// runs between). Timed: reading the row by id and applying it to the model,
// with a table view attached. The median of the runs is in median_ms.
void BM_Customers_PulledChange(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    store::Db& db = db_for(n);
    CustomersModel model;
    // Declared after the model so that it is destroyed first, while the model it points to still
    // exists.
    QTableView view;
    view.setModel(&model);
    view.resize(1200, 700);
    view.show();
    model.refresh(db, "");
    // Puts the view in the middle of the list with a selected row, so it has a position and a
    // selection to carry through the changes.
    view.scrollTo(model.index(model.rowCount() / 2, 0), QAbstractItemView::PositionAtTop);
    view.selectRow(model.rowCount() / 2);
    // Handles the events from showing and scrolling now, so that they don't fall into the first
    // timed run.
    QCoreApplication::processEvents();
    std::mt19937 rng(7);
    std::vector<double> runs;
    int k = 0;
    for (auto _ : state) {
        std::string id;
        // Four steps repeat: edit, insert, edit, delete. Each insert is undone two runs later,
        // before the same id is inserted again.
        if (k % 4 == 1 || k % 4 == 3) {
            id = "new-cust";
            if (k % 4 == 1) {
                SQLite::Statement c(db, "INSERT INTO customers (customer_id, first_name, last_name, phone, "
                                        "created_at, updated_at) VALUES (?, 'NEW', 'MARTIN', '916-555-0100', "
                                        "'2024-01-01', '2024-01-01')");
                c.bind(1, id);
                c.exec();
            } else {
                SQLite::Statement d(db, "DELETE FROM customers WHERE customer_id = ?");
                d.bind(1, id);
                d.exec();
            }
        } else {
            id = "cust-" + std::to_string(rng() % static_cast<unsigned>(n));
            // Appending a digit makes sure that the row really differs from the one the model
            // holds.
            SQLite::Statement u(db, "UPDATE customers SET phone = phone || '1' WHERE customer_id = ?");
            u.bind(1, id);
            u.exec();
        }
        ++k;
        const std::vector<std::string> ids{id};
        // The clock starts after the write, which stands for the sync pass and isn't the screen's
        // work.
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> search;
        std::vector<CustomerRow> rows = load_customer_rows(db, ids, search);
        // The ids go along with the rows because a deleted customer has an id but no row; without
        // them the model couldn't tell that it is gone.
        model.apply_rows(ids, std::move(rows), std::move(search));
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        runs.push_back(secs);
        state.SetIterationTime(secs);
        // Events queued by the change are handled after the time is taken, so deferred painting
        // isn't counted.
        QCoreApplication::processEvents();
    }
    // The median over single runs, which a few slow ones hardly move, unlike the mean the
    // framework forms within a repetition.
    state.counters["median_ms"] = velmora::bench::median_ms(runs);
    state.counters["customers"] = model.read();
}

// Reading that one row by id, and nothing else.
void BM_Customers_PulledChange_Baseline_ReadRow(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    store::Db& db = db_for(n);
    std::mt19937 rng(7);
    std::vector<double> runs;
    for (auto _ : state) {
        // Draws only from the customers made by db_for, so a row is always found.
        const std::string id = "cust-" + std::to_string(rng() % static_cast<unsigned>(n));
        const auto t0 = std::chrono::steady_clock::now();
        SQLite::Statement q(db, "SELECT customer_id, first_name, last_name, company_name, phone, email, city "
                                "FROM customers WHERE customer_id = ?");
        q.bind(1, id);
        std::vector<PlainRow> rows;
        while (q.executeStep()) {
            auto s = [&](int i) { return q.getColumn(i).getString(); };
            rows.push_back(PlainRow{s(0), s(1), s(2), s(3), s(4), s(5), s(6)});
        }
        benchmark::DoNotOptimize(rows.data());
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        runs.push_back(secs);
        state.SetIterationTime(secs);
    }
    state.counters["median_ms"] = velmora::bench::median_ms(runs);
}

// Manual time makes the framework use the seconds set in the loop. Keep the 1,000 iterations a
// multiple of 4: the cycle then ends after its delete, and the next repetition can insert new-cust
// again.
#define CHANGE_ARGS ->Arg(50000)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)

// Benchmarks run in the order they are registered, so those below see the phone numbers as edited
// here; the number of customers is unchanged.
BENCHMARK(BM_Customers_PulledChange_Baseline_ReadRow) CHANGE_ARGS;
BENCHMARK(BM_Customers_PulledChange) CHANGE_ARGS;

#define CUSTOMERS_ARGS ->Arg(50000)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)

BENCHMARK(BM_Customers_Refresh_Baseline_PlainSelect) CUSTOMERS_ARGS;
BENCHMARK(BM_Customers_Refresh) CUSTOMERS_ARGS;
BENCHMARK(BM_Customers_SearchKeystroke_Baseline_SubstringScan) CUSTOMERS_ARGS;
BENCHMARK(BM_Customers_SearchKeystroke) CUSTOMERS_ARGS;

}  // namespace

// The pulled-change benchmark attaches a table view.
int main(int argc, char** argv) { return velmora::bench::run_with_widgets(argc, argv); }
