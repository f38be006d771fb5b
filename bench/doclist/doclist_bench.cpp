// Document list at 10,000 and 100,000 documents, a fifth of them from other
// devices without vehicle data (so the vehicle resolution runs).
//
// Pairs to compare (medians):
//   BM_DocList_FullRefresh      vs BM_DocList_FullRefresh_Baseline_PlainSelect      (goal <= 2x)
//   BM_DocList_SearchKeystroke  vs BM_DocList_SearchKeystroke_Baseline_SubstringScan    (goal <= 2x)
//   BM_DocList_SearchTypeOneMore: the narrowing keystroke, for reference
//   BM_DocList_PulledChange     vs BM_DocList_PulledChange_Baseline_ReadByIds       (goal <= 3x or <= 2 ms,
//     and <= 1/20 of BM_DocList_FullRefresh at 100,000)
// and each at 100,000 against itself at 10,000 (goal <= 12x).
#include <benchmark/benchmark.h>

#include <QTableView>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backoffice/doc_list_data.h"
#include "backoffice/doc_list_model.h"
#include "store/db.h"
#include "../widgets_main.h"

#include <nlohmann/json.hpp>

namespace {

using namespace velmora;
using namespace velmora::backoffice;

// Times the document list model against minimal work on the same data, at two sizes to show how
// the cost grows. make_db writes customers, vehicles, invoices and lines that agree with each
// other, because each value is computed from a customer or vehicle index. db_for keeps one
// database per size, and all benchmarks share it, including the amounts changed by the
// pulled-change run. That run has a table view attached and reports its own times; the others use
// the framework's clock.
const char* const kMakes[] = {"FORD", "HONDA", "TOYOTA", "CHEVROLET", "NISSAN", "BMW", "KIA", "SUBARU"};
const char* const kModels[] = {"F150", "CIVIC", "CAMRY", "SILVERADO", "ALTIMA", "X5", "SOUL", "OUTBACK"};
const char* const kFirst[] = {"JOHN", "MARIA", "WEI", "AHMED", "OLGA", "JOSÉ", "PRIYA", "LIAM"};
const char* const kLast[] = {"SMITH", "GARCIA", "CHEN", "KHAN", "IVANOVA", "MUÑOZ", "PATEL", "BROWN"};
const char* const kPay[] = {"CASH", "VISA", "MASTERCARD", "AMEX", "CHECK", "CHARGE"};
// Has six entries like kPay and is picked by the same i % 6, so method and result go in pairs:
// every CHECK document is a RETEST and every CHARGE one has no result.
const char* const kResult[] = {"PASS", "PASS", "PASS", "FAIL", "RETEST", ""};

// Gives the same VIN for the same index each time, because the generator is seeded from the index
// alone. Vehicles, invoices and lines can therefore each compute it and still match, with no table
// to share. The multiplication is unsigned and simply wraps.
std::string vin_for(int i) {
    static const char* alphabet = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789";
    std::mt19937 r(static_cast<unsigned>(i) * 2654435761u);
    std::string v;
    // 33 is the length of the alphabet above (23 letters and 10 digits) and has to change with it.
    for (int k = 0; k < 17; ++k) v.push_back(alphabet[r() % 33]);
    return v;
}

// One database per size, made once per process under the temp folder.
std::filesystem::path make_db(int n) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velmora_doclist_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / ("docs_" + std::to_string(n) + ".db");
    // Starts from an empty file even if an earlier process with the same id left one behind.
    std::filesystem::remove(path);
    store::init_db(path);
    store::migrate_db(path);
    auto db = store::get_db(path);
    // All rows go in under one transaction, since SQLite would otherwise commit every insert by
    // itself.
    SQLite::Transaction tx(*db);
    // 10,000 documents share 2,000 customers. It is also the divisor for the random pick below, so
    // n must be at least 5.
    const int customers = n / 5;
    {
        SQLite::Statement c(*db, "INSERT INTO customers (customer_id, first_name, last_name, created_at, updated_at) "
                                 "VALUES (?, ?, ?, '2024-01-01T00:00:00', '2024-01-01T00:00:00')");
        SQLite::Statement v(*db, "INSERT INTO vehicles (vehicle_id, customer_id, vin, plate, year, make, model, updated_at) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, '2024-01-01T00:00:00')");
        for (int i = 0; i < customers; ++i) {
            const std::string cid = "cust-" + std::to_string(i);
            c.bind(1, cid);
            c.bind(2, kFirst[i % 8]);
            c.bind(3, kLast[(i / 8) % 8]);
            c.exec();
            c.reset();
            // Most customers have one vehicle; every tenth has two.
            for (int k = 0; k < (i % 10 == 0 ? 2 : 1); ++k) {
                // Two indexes are reserved per customer, so ids never clash: customer 10 owns
                // vehicles 20 and 21, customer 11 only 22. Every customer has the even one.
                const int vi = i * 2 + k;
                v.bind(1, "veh-" + std::to_string(vi));
                v.bind(2, cid);
                v.bind(3, vin_for(vi));
                // Plate, year, make and model all follow from the vehicle index, and the invoices
                // repeat the same formulas. A change here has to be made there too.
                v.bind(4, std::to_string(7000000 + vi));
                v.bind(5, std::to_string(1995 + vi % 30));
                v.bind(6, kMakes[vi % 8]);
                v.bind(7, kModels[vi % 8]);
                v.exec();
                v.reset();
            }
        }
    }
    SQLite::Statement d(*db,
                        "INSERT INTO invoices (invoice_id, invoice_number, customer_id, customer_name, first_name, "
                        "last_name, invoice_date, plate, vin, year, make, model, amount_cents, payment_method, "
                        "status, is_estimate, from_mobile, test_result, veh_state, created_at, updated_at) VALUES "
                        "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,'PAID',?,?,?,?,'2024-01-01T00:00:00','2024-01-01T00:00:00')");
    SQLite::Statement l(*db, "INSERT INTO invoice_lines (invoice_id, vin, plate, year, make, model, service, price) "
                             "VALUES (?,?,?,?,?,?,'Smog Test',49.0)");
    // A fixed seed, so that every process builds the same documents.
    std::mt19937 rng(42);
    for (int i = 0; i < n; ++i) {
        const std::string id = "inv-" + std::to_string(i);
        const int cust = static_cast<int>(rng() % static_cast<unsigned>(customers));
        // The customer's first vehicle, which exists for every customer.
        const int vi = cust * 2;
        // Every fifth document, i = 4, 9, 14 and so on, plays the part of one from another device.
        const bool mobile = i % 5 == 4;
        // Spreads the documents evenly whatever n is: with n = 10,000, document 5,000 falls on day
        // 1,825. At 100,000 the product stays near 365 million, well inside an int.
        const int day = i * 3650 / n;  // ten years of documents
        char date[16];
        // Month and day are simplified but always form a valid date: the month is at most 1 + 364
        // / 31 = 12 and the day at most 28. Day 1,825 becomes 2020-01-06. The day wraps every 28
        // days while a month takes 31, so dates don't strictly rise with i and the sort has some
        // work to do.
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2015 + day / 365, 1 + (day % 365) / 31 % 12,
                      1 + day % 28);
        d.bind(1, id);
        // Every fiftieth document has the number 0, so the number can't be taken as unique.
        d.bind(2, static_cast<std::int64_t>(i % 50 == 0 ? 0 : i + 1));
        d.bind(3, "cust-" + std::to_string(cust));
        // Other devices' documents leave the full name empty but still carry first and last name.
        d.bind(4, mobile ? std::string() : std::string(kFirst[cust % 8]) + " " + kLast[(cust / 8) % 8]);
        d.bind(5, kFirst[cust % 8]);
        d.bind(6, kLast[(cust / 8) % 8]);
        d.bind(7, date);
        // Other devices' documents carry no vehicle; a quarter of those name
        // the VIN, a quarter have lines with the vehicle, the rest rely on
        // the customer's vehicles.
        const int kind = (i / 5) % 4;
        d.bind(8, mobile ? std::string() : std::to_string(7000000 + vi));
        // The kind follows from i / 5: document 4 has kind 0 and names its VIN, document 9 has
        // kind 1 and gets a line below, and documents 14 and 19 have neither, which leaves only
        // the customer to find the vehicle by.
        d.bind(9, mobile ? (kind == 0 ? vin_for(vi) : std::string()) : vin_for(vi));
        d.bind(10, mobile ? std::string() : std::to_string(1995 + vi % 30));
        d.bind(11, mobile ? "" : kMakes[vi % 8]);
        d.bind(12, mobile ? "" : kModels[vi % 8]);
        d.bind(13, static_cast<std::int64_t>(4900 + (rng() % 50000)));
        d.bind(14, kPay[i % 6]);
        // Between 4,900 and 54,899 cents.
        d.bind(15, i % 7 == 0 ? 1 : 0);
        d.bind(16, mobile ? 1 : 0);
        d.bind(17, kResult[i % 6]);
        d.bind(18, i % 13 == 0 ? "" : "CA");
        d.exec();
        d.reset();
        // The computer's own documents each get a line, the others only for kind 1, which makes 17
        // lines for every 20 documents.
        if (!mobile || kind == 1) {
            l.bind(1, id);
            l.bind(2, vin_for(vi));
            l.bind(3, std::to_string(7000000 + vi));
            l.bind(4, std::to_string(1995 + vi % 30));
            l.bind(5, kMakes[vi % 8]);
            l.bind(6, kModels[vi % 8]);
            l.exec();
            l.reset();
        }
    }
    // Without the commit the transaction would roll everything back when it goes out of scope.
    tx.commit();
    return path;
}

// Fills the database on the first call for a size only. The framework may call a benchmark
// function repeatedly, and each call would otherwise build it anew. The reference stays valid when
// the other size is added, as std::map doesn't move its entries.
store::Db& db_for(int n) {
    static std::map<int, store::DbPtr> dbs;
    auto& p = dbs[n];
    if (!p) p = store::get_db(make_db(n));
    return *p;
}

// A fixed day inside the ten years of data, so results don't depend on the date of the run.
const std::string kToday = "2020-06-15";

void BM_DocList_FullRefresh(benchmark::State& state) {
    store::Db& db = db_for(static_cast<int>(state.range(0)));
    DocListModel model;
    for (auto _ : state) {
        // Reading and handing the rows to the model are both timed, as a refresh needs both.
        model.set_rows(load_doc_list(db, DocFilter::All, kToday), "");
        benchmark::DoNotOptimize(model.shown());
    }
    state.counters["documents"] = model.read();
}

// The same columns in the same order, copied into memory and nothing else.
struct PlainRow {
    // Filled by position from the two baseline queries, so members, column lists and column
    // indexes have to change together.
    std::string id;
    std::int64_t number;
    std::string date, plate, vin, year, make, model, state, customer_id, customer_name, first, last;
    std::int64_t cents;
    std::string payment;
    std::int64_t estimate;
    std::string result;
};

void BM_DocList_FullRefresh_Baseline_PlainSelect(benchmark::State& state) {
    store::Db& db = db_for(static_cast<int>(state.range(0)));
    std::size_t n = 0;
    for (auto _ : state) {
        std::vector<PlainRow> rows;
        // The ordering is left to SQLite and is part of the baseline's time, as is preparing the
        // statement.
        SQLite::Statement q(db,
                            "SELECT invoice_id, invoice_number, invoice_date, plate, vin, year, make, model, "
                            "veh_state, customer_id, customer_name, first_name, last_name, amount_cents, "
                            "payment_method, is_estimate, test_result FROM invoices "
                            "ORDER BY invoice_date, invoice_number");
        while (q.executeStep()) {
            auto s = [&](int i) { return q.getColumn(i).getString(); };
            // Columns 1, 13 and 15 are read as integers, the rest as text, matching the member
            // types.
            rows.push_back(PlainRow{s(0), q.getColumn(1).getInt64(), s(2), s(3), s(4), s(5), s(6), s(7), s(8),
                                    s(9), s(10), s(11), s(12), q.getColumn(13).getInt64(), s(14),
                                    q.getColumn(15).getInt64(), s(16)});
        }
        n = rows.size();
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["documents"] = static_cast<double>(n);
}

// Two searches neither of which extends the other, so every keystroke scans
// all texts (the worst case).
const char* const kQueries[2] = {"ford", "smith"};

void BM_DocList_SearchKeystroke(benchmark::State& state) {
    store::Db& db = db_for(static_cast<int>(state.range(0)));
    DocListModel model;
    // Loaded before the loop, so the timed part is the change of query alone.
    model.set_rows(load_doc_list(db, DocFilter::All, kToday), "");
    int k = 0;
    for (auto _ : state) {
        model.set_query(normalize_query(kQueries[k]));
        // Switches between the two queries, so the model never gets the same one twice in a row.
        k ^= 1;
        benchmark::DoNotOptimize(model.shown());
    }
    // The number for the query that ran last, which depends on whether the iteration count is odd
    // or even.
    state.counters["shown"] = model.shown();
}

void BM_DocList_SearchKeystroke_Baseline_SubstringScan(benchmark::State& state) {
    store::Db& db = db_for(static_cast<int>(state.range(0)));
    std::vector<std::string> texts;
    // Scans the very texts the loader prepared for searching. The loaded list is a temporary that
    // lives until the loop ends, so its strings can be moved out.
    for (auto& r : load_doc_list(db, DocFilter::All, kToday)) texts.push_back(std::move(r.search));
    int k = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        const std::string q = kQueries[k];
        k ^= 1;
        hits = 0;
        // A text counts once, however many matches it holds.
        for (const auto& t : texts) hits += t.find(q) != std::string::npos;
        benchmark::DoNotOptimize(hits);
    }
    state.counters["shown"] = static_cast<double>(hits);
}

// The common keystroke: one more character typed ("for" to "ford").
void BM_DocList_SearchTypeOneMore(benchmark::State& state) {
    store::Db& db = db_for(static_cast<int>(state.range(0)));
    DocListModel model;
    model.set_rows(load_doc_list(db, DocFilter::All, kToday), "");
    for (auto _ : state) {
        state.PauseTiming();
        // Goes back to the shorter query with the clock stopped. Without this step, every
        // iteration after the first would set a query that is already in place.
        model.set_query("for");
        state.ResumeTiming();
        model.set_query("ford");
        benchmark::DoNotOptimize(model.shown());
    }
    state.counters["shown"] = model.shown();
}

// A pass of another computer that changed 10 documents of the open list:
// five edited in place, and five new ones put in (every other run) or taken
// out again (the runs between). Timed: reading the rows by id and applying
// them to the model, with a table view attached that hears its signals.
// The median of the runs is in the counter median_ms.
void BM_DocList_PulledChange(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    store::Db& db = db_for(n);
    DocListModel model;
    // Declared after the model it shows, so it is destroyed before it.
    QTableView view;
    view.setModel(&model);
    view.resize(1200, 700);
    view.show();
    model.set_rows(load_doc_list(db, DocFilter::All, kToday), "");
    // Scrolled to the middle with a row selected, so changes land above and below the visible part
    // and the view has a position and a selection to keep.
    view.scrollTo(model.index(model.rowCount() / 2, 0), QAbstractItemView::PositionAtTop);
    view.selectRow(model.rowCount() / 2);
    // Clears the events from showing the view before the first timed run.
    QCoreApplication::processEvents();
    std::vector<double> runs;
    std::mt19937 rng(7);
    int k = 0;
    for (auto _ : state) {
        std::vector<std::string> ids;
        for (int i = 0; i < 5; ++i) {
            // Draws from the documents made by make_db, which are never deleted. The same one may
            // come up twice, so ids can hold duplicates.
            const std::string id = "inv-" + std::to_string(rng() % static_cast<unsigned>(n));
            // Changes the amount by one cent so that the row really differs from what the model
            // holds.
            SQLite::Statement u(db, "UPDATE invoices SET amount_cents = amount_cents + 1 WHERE invoice_id = ?");
            u.bind(1, id);
            u.exec();
            ids.push_back(id);
        }
        // Even runs insert new-0 to new-4 and odd runs delete them, so each insert finds those ids
        // free.
        const bool insert = k % 2 == 0;
        for (int i = 0; i < 5; ++i) {
            const std::string id = "new-" + std::to_string(i);
            if (insert) {
                // Copies a random existing document, so the new rows land at random dates
                // throughout the list and not all at one end. Customer id and VIN aren't copied
                // and keep the columns' defaults.
                SQLite::Statement c(db,
                                    "INSERT INTO invoices (invoice_id, invoice_number, invoice_date, plate, year, "
                                    "make, model, customer_name, amount_cents, status, created_at, updated_at) "
                                    "SELECT ?, invoice_number, invoice_date, plate, year, make, model, customer_name, "
                                    "amount_cents, 'PAID', created_at, updated_at FROM invoices WHERE invoice_id = ?");
                c.bind(1, id);
                c.bind(2, "inv-" + std::to_string(rng() % static_cast<unsigned>(n)));
                c.exec();
            } else {
                SQLite::Statement d(db, "DELETE FROM invoices WHERE invoice_id = ?");
                d.bind(1, id);
                d.exec();
            }
            // Added after a delete too: load_doc_rows then finds no row for the id, and the id in
            // the list is the only sign of the removal that the model gets.
            ids.push_back(id);
        }
        ++k;
        // The writes above stand for the sync pass and stay out of the time.
        const auto t0 = std::chrono::steady_clock::now();
        // The timed part covers the read by id, the update of the model and whatever the view does
        // directly in answer to its signals.
        model.apply_rows(ids, load_doc_rows(db, DocFilter::All, kToday, ids));
        const auto t1 = std::chrono::steady_clock::now();
        const double secs = std::chrono::duration<double>(t1 - t0).count();
        runs.push_back(secs);
        state.SetIterationTime(secs);
        // Runs after the time is taken, so work that the view put off, such as painting, isn't
        // counted but also doesn't pile up into the next run.
        QCoreApplication::processEvents();
    }
    // Taken over single runs, so a few slow ones hardly shift it, whereas the framework averages
    // within a repetition.
    state.counters["median_ms"] = velmora::bench::median_ms(runs);
    state.counters["documents"] = model.read();
}

// Reading those 10 rows by id, and nothing else.
void BM_DocList_PulledChange_Baseline_ReadByIds(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    store::Db& db = db_for(n);
    std::mt19937 rng(7);
    std::vector<double> runs;
    for (auto _ : state) {
        nlohmann::json ids = nlohmann::json::array();
        // Ten ids, as many as the pulled change reads. A document drawn twice is returned once,
        // because IN only tests membership.
        for (int i = 0; i < 10; ++i) ids.push_back("inv-" + std::to_string(rng() % static_cast<unsigned>(n)));
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<PlainRow> rows;
        // json_each turns the one bound text, such as ["inv-12","inv-7"], into rows, so the
        // statement needs a single parameter for any number of ids.
        SQLite::Statement q(db,
                            "SELECT invoice_id, invoice_number, invoice_date, plate, vin, year, make, model, "
                            "veh_state, customer_id, customer_name, first_name, last_name, amount_cents, "
                            "payment_method, is_estimate, test_result FROM invoices "
                            "WHERE invoice_id IN (SELECT value FROM json_each(?))");
        q.bind(1, ids.dump());
        while (q.executeStep()) {
            auto s = [&](int i) { return q.getColumn(i).getString(); };
            rows.push_back(PlainRow{s(0), q.getColumn(1).getInt64(), s(2), s(3), s(4), s(5), s(6), s(7), s(8),
                                    s(9), s(10), s(11), s(12), q.getColumn(13).getInt64(), s(14),
                                    q.getColumn(15).getInt64(), s(16)});
        }
        benchmark::DoNotOptimize(rows.data());
        // Includes preparing the statement and copying the rows, but not drawing the ids or
        // building the JSON array.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        runs.push_back(secs);
        state.SetIterationTime(secs);
    }
    state.counters["median_ms"] = velmora::bench::median_ms(runs);
}

// Manual time tells the framework to use the seconds set in each loop. The iteration count has to
// stay even: the last run then deletes the five new documents, and the next repetition can insert
// them again.
#define CHANGE_ARGS ->Arg(100000)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)

// Registered first and therefore run first, so the benchmarks below read the 100,000 documents
// with some amounts already raised, but with the same number of rows.
BENCHMARK(BM_DocList_PulledChange_Baseline_ReadByIds) CHANGE_ARGS;
BENCHMARK(BM_DocList_PulledChange) CHANGE_ARGS;

// The sizes differ by a factor of ten, so a cost that grows linearly shows about ten times the
// time at the larger one.
#define DOCLIST_ARGS ->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)

BENCHMARK(BM_DocList_FullRefresh_Baseline_PlainSelect) DOCLIST_ARGS;
BENCHMARK(BM_DocList_FullRefresh) DOCLIST_ARGS;
BENCHMARK(BM_DocList_SearchKeystroke_Baseline_SubstringScan) DOCLIST_ARGS;
BENCHMARK(BM_DocList_SearchKeystroke) DOCLIST_ARGS;
BENCHMARK(BM_DocList_SearchTypeOneMore) DOCLIST_ARGS;

}  // namespace

// The pulled-change benchmark attaches a table view.
int main(int argc, char** argv) { return velmora::bench::run_with_widgets(argc, argv); }
