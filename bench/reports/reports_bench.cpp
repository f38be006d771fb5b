// Reports over a year of 100,000 invoices with 250,000 lines and 20,000
// estimates.
//
// Pairs to compare (medians):
//   BM_Reports_ByService      vs BM_Reports_ByService_Baseline_AggregateQuery     (goal <= 1.5x)
//   BM_Reports_OpenEstimates  vs BM_Reports_OpenEstimates_Baseline_Query          (goal <= 2x)
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "backoffice/report_data.h"
#include "backoffice/report_pdf.h"
#include "store/db.h"

namespace {

using namespace velmora;
using namespace velmora::backoffice;

constexpr int kInvoices = 100000;
constexpr int kEstimates = 20000;
// The fixture picks from these names with a modulo of a literal 12, so adding or dropping a name
// means changing that literal in both the price and the name expressions.
const char* const kServices[] = {"Smog Test",       "Smog Certificate", "Retest",        "Truck Check",
                                 "Credit Card Fee", "Diesel Smog",      "Visual Check",  "Pre-Test",
                                 "Fleet Smog",      "Motorhome Smog",   "Out of State",  "Gross Polluter"};
// Indexed by i % 8, so the empty last entry gives every eighth record, such as i = 7, no payment
// method.
const char* const kPay[] = {"CASH", "VISA", "MASTERCARD", "AMEX", "CHECK", "CHARGE", "DISCOVER", ""};

struct Fixture {
    std::filesystem::path dir;
    store::DbPtr db;
    ~Fixture() {
        // The handle goes before the directory is deleted, so the database files are not removed
        // under this connection. The error_code overload keeps a failed removal from throwing out
        // of the destructor.
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Made once per process, removed at exit.
Fixture& fixture() {
    // Built on the first call, which each benchmark makes before its timing loop, so the cost of
    // filling the database is not measured. Later benchmarks get the same rows and the same
    // connection.
    static std::unique_ptr<Fixture> f = [] {
        auto fx = std::make_unique<Fixture>();
        // The process id in the name keeps two runs at the same time out of each other's
        // directory.
        fx->dir = std::filesystem::temp_directory_path() / ("velmora_reports_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(fx->dir);
        const auto path = fx->dir / "local.db";
        store::init_db(path);
        store::migrate_db(path);
        fx->db = store::get_db(path);
        store::Db& db = *fx->db;
        // All the inserts share one transaction; without it SQLite would commit each row on its
        // own and the setup would take far longer. If an insert throws, tx rolls back as it is
        // destroyed.
        SQLite::Transaction tx(db);
        SQLite::Statement inv(db,
                              "INSERT INTO invoices (invoice_id, invoice_number, customer_name, invoice_date, "
                              "amount_cents, payment_method, is_estimate, created_at, updated_at) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, '2025-01-01T00:00:00', '2025-01-01T00:00:00')");
        SQLite::Statement line(db, "INSERT INTO invoice_lines (invoice_id, service, price) VALUES (?, ?, ?)");
        int lines = 0;
        // 2025 has 365 days, so offsets 0 to 364 stay inside the year the reports ask for. The
        // caller passes i * 7, and as 7 and 365 share no factor the dates reach every day: i = 53
        // gives 371 % 365 = 6, or 2025-01-07.
        auto date_of = [](int i) { return add_days("2025-01-01", i % 365); };
        // Invoices take i below kInvoices and estimates the rest. One running i feeds both kinds
        // of id, so the first estimate is est-100000 and no id repeats.
        for (int i = 0; i < kInvoices + kEstimates; ++i) {
            const bool estimate = i >= kInvoices;
            const std::string id = (estimate ? "est-" : "inv-") + std::to_string(i);
            // Two or three lines an invoice: 250,000 in all.
            const int n = estimate ? 0 : (i % 2 == 0 ? 2 : 3);
            long long cents = 0;
            // The total is summed with the same formula as the line prices below, so an invoice
            // always equals its lines. Invoice 0 has two lines of 2995 and 3095 and a total of
            // 6090 cents; an estimate has no lines and stays at 0.
            for (int k = 0; k < n; ++k) cents += 2995 + 100 * ((i + k) % 12);
            inv.bind(1, id);
            // Every third estimate is stored with number 0, for example i = 100002, while the
            // others use i itself. Invoices count from 1.
            inv.bind(2, estimate ? (i % 3 == 0 ? 0 : i) : i + 1);
            inv.bind(3, "CUSTOMER NUMBER " + std::to_string(i % 5000) + " OF THE FLEET ACCOUNTS");
            inv.bind(4, date_of(i * 7));
            // The cast names the 64-bit overload of bind; where int64_t is long, a plain long long
            // would be ambiguous.
            inv.bind(5, static_cast<int64_t>(cents));
            inv.bind(6, kPay[i % 8]);
            inv.bind(7, estimate ? 1 : 0);
            inv.exec();
            // A statement that has been run must be reset before it can be bound and run again.
            // The reset keeps the old bindings, which is harmless here because each pass sets all
            // seven.
            inv.reset();
            for (int k = 0; k < n; ++k, ++lines) {
                line.bind(1, id);
                line.bind(2, kServices[(i + k) % 12]);
                // The price column holds dollars where amount_cents holds cents, so 3095 becomes
                // 30.95.
                line.bind(3, (2995 + 100 * ((i + k) % 12)) / 100.0);
                line.exec();
                line.reset();
            }
        }
        tx.commit();
        // Half the invoices have two lines and half have three: 50,000 * 2 + 50,000 * 3 = 250,000.
        // Changing kInvoices or the line rule breaks this check, and the figures in the header
        // comment with it.
        if (lines != 250000) throw std::logic_error("fixture has the wrong number of lines");
        // Gathers planner statistics, which is only useful once the rows are in place.
        fx->db->exec("ANALYZE");
        return fx;
    }();
    return *f;
}

const std::string kBegin = "2025-01-01", kEnd = "2025-12-31";

// The aggregate query as the report runs it, every row and column read.
template <class Fn>
void run_query(store::Db& db, const char* sql, Fn bind) {
    // The statement comes from the connection's cached() and not from a fresh prepare written
    // here. The callback then sets the parameters the given query needs.
    auto q = db.cached(sql);
    bind(*q);
    std::int64_t sink = 0;
    while (q->executeStep()) {
        // Column 0 is read as text and the others as integers. Adding everything to sink, which
        // DoNotOptimize keeps alive, stops the compiler from dropping the reads.
        sink += static_cast<std::int64_t>(q->getColumn(0).getString().size());
        for (int c = 1; c < q->getColumnCount(); ++c) sink += q->getColumn(c).getInt64();
    }
    benchmark::DoNotOptimize(sink);
}

void BM_Reports_ByService(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string inv_dir = (f.dir / "Invoices").string();
    for (auto _ : state) {
        const ReportResult r = generate_report(*f.db, inv_dir, ReportId::by_service, kBegin, kEnd, kEnd);
        // A report that was not written marks the run as failed, so its time cannot pass for a
        // result.
        if (r.outcome != ReportOutcome::written) state.SkipWithError(r.message.c_str());
    }
}

void BM_Reports_ByService_Baseline_AggregateQuery(benchmark::State& state) {
    Fixture& f = fixture();
    // Uses the same connection and date range as BM_Reports_ByService, so the gap between the two
    // is what the report costs beyond its query.
    for (auto _ : state) run_query(*f.db, summary_sql(ReportId::by_service), [](SQLite::Statement& q) {
        q.bind(1, kBegin);
        q.bind(2, kEnd);
    });
}

void BM_Reports_OpenEstimates(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string inv_dir = (f.dir / "Invoices").string();
    for (auto _ : state) {
        const ReportResult r = generate_report(*f.db, inv_dir, ReportId::open_estimates, kBegin, kEnd, kEnd);
        if (r.outcome != ReportOutcome::written) state.SkipWithError(r.message.c_str());
    }
}

void BM_Reports_OpenEstimates_Baseline_Query(benchmark::State& state) {
    Fixture& f = fixture();
    // This query has no parameters to set, hence the empty callback.
    for (auto _ : state) run_query(*f.db, open_estimates_sql(), [](SQLite::Statement&) {});
}

}  // namespace

// Seven repetitions with only the aggregates printed give the medians that the pairs are compared
// by.
BENCHMARK(BM_Reports_ByService)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_Reports_ByService_Baseline_AggregateQuery)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Reports_OpenEstimates)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_Reports_OpenEstimates_Baseline_Query)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
