// Saving a 5-line invoice (customer, vehicles, document, lines, queued
// events: one transaction) on a database that already holds many documents
// and customers, against the baseline: the same rows written with plain
// prepared INSERTs in one transaction.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "documents/doc_store.h"
#include "store/db.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// Times saving one invoice through documents::save_document and, for comparison, writing a like
// set of rows with statements prepared once. fixture() builds a database the first time a size is
// asked for and hands the same one to both benchmarks, so saved rows stay for later runs and
// `docs` is only the starting size. five_lines() and form() supply iteration n's input to both
// loops, inside the timed part. The databases live until the process exits.
struct Fixture {
    fs::path path;
    store::DbPtr db;
    ~Fixture() {
        // Drop the handle before the files are deleted. The error_code overload keeps a failed
        // remove from throwing out of the destructor.
        db.reset();
        std::error_code ec;
        for (const char* ext : {"", "-wal", "-shm"}) fs::remove(path.string() + ext, ec);
    }
};

// One database per size, built once: `docs` documents with one line each and
// docs/2 customers with a vehicle each.
Fixture& fixture(int docs) {
    // A size not seen before gets a null pointer from operator[], which marks it as still to
    // build. Returned references stay valid as the map grows, since the map holds pointers.
    static std::map<int, std::unique_ptr<Fixture>> built;
    auto& f = built[docs];
    if (f) return *f;
    f = std::make_unique<Fixture>();
    f->path = fs::temp_directory_path() /
              ("velmora-bench-entry-" + std::to_string(::getpid()) + "-" + std::to_string(docs) + ".db");
    // Clears leftovers of an earlier process that had the same pid. A missing file is no error
    // here, but a real failure throws.
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(f->path.string() + ext);
    store::init_db(f->path);
    store::migrate_db(f->path);
    f->db = store::get_db(f->path);
    auto& db = *f->db;
    // Groups the whole bulk load; it must stay open until g.commit() after the last row.
    store::WriteGroup g(db);
    SQLite::Statement cust(db,
                           "INSERT INTO customers (customer_id, first_name, last_name, company_name, "
                           "phone, created_at, updated_at) VALUES (?,?,?,?,?,'t','t')");
    SQLite::Statement veh(db,
                          "INSERT INTO vehicles (vehicle_id, customer_id, vin, plate, make, model, year, "
                          "updated_at) VALUES (?,?,?,?,'FORD','F150','2012','t')");
    SQLite::Statement inv(db,
                          "INSERT INTO invoices (invoice_id, invoice_number, customer_id, customer_name, "
                          "invoice_date, plate, amount_cents, payment_method, status, created_at, "
                          "updated_at) VALUES (?,?,?,?,?,?,6000,'CASH','PAID','t','t')");
    SQLite::Statement line(db,
                           "INSERT INTO invoice_lines (invoice_id, plate, service, result, price, "
                           "remote_item_id) VALUES (?,?,'Smog Test','Pass',60.0,?)");
    const int customers = docs / 2;
    for (int i = 0; i < customers; ++i) {
        const std::string id = "cust-" + std::to_string(i);
        cust.bind(1, id);
        cust.bind(2, "FIRST" + std::to_string(i));
        // Last names repeat every 997 customers: with 100000 documents there are 50000 customers,
        // so about 50 share each name. With 1000 documents the 500 names are all different.
        cust.bind(3, "LAST" + std::to_string(i % 997));
        // Every fifth customer has a company name; the others store an empty string, not NULL.
        cust.bind(4, i % 5 == 0 ? "COMPANY " + std::to_string(i) : std::string());
        cust.bind(5, "805-555-0100");
        cust.exec();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // exec is followed by a reset.
        cust.reset();
        veh.bind(1, "veh-" + std::to_string(i));
        veh.bind(2, id);
        // The large base keeps the digit count constant, so VINs and plates have the same length
        // for every i used here.
        veh.bind(3, "VIN" + std::to_string(10000000 + i));
        veh.bind(4, "P" + std::to_string(1000000 + i));
        veh.exec();
        veh.reset();
    }
    for (int i = 0; i < docs; ++i) {
        const std::string id = "doc-" + std::to_string(i);
        // Documents go round the customers: of 1000 documents, doc-0 and doc-500 both belong to
        // cust-0. The test avoids a modulo by zero when docs is below 2.
        const int c = customers ? i % customers : 0;
        inv.bind(1, id);
        inv.bind(2, i + 1);
        inv.bind(3, "cust-" + std::to_string(c));
        inv.bind(4, "FIRST" + std::to_string(c));
        // Spreads the dates over the twelve months, zero-padded: i = 8 gives 2024-09-15, i = 9
        // gives 2024-10-15.
        inv.bind(5, "2024-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "-15");
        // The same plate the loop above gave to customer c's vehicle.
        inv.bind(6, "P" + std::to_string(1000000 + c));
        inv.exec();
        inv.reset();
        line.bind(1, id);
        line.bind(2, "P" + std::to_string(1000000 + c));
        line.bind(3, "item-" + std::to_string(i));
        line.exec();
        line.reset();
    }
    g.commit();
    return *f;
}

// Four smog tests on four different vehicles plus a fee line that has no vehicle, 4 * 60 + 5 =
// 245.00 in total. The baseline's fixed 24500 cents depends on these prices.
std::vector<documents::LineRecord> five_lines(int n) {
    std::vector<documents::LineRecord> lines(5);
    for (int k = 0; k < 5; ++k) {
        auto& l = lines[static_cast<std::size_t>(k)];
        l.service = k == 4 ? "Credit Card Fee" : "Smog Test";
        l.result = k == 4 ? "" : "Pass";
        l.price = k == 4 ? 5.0 : 60.0;
        if (k < 4) {
            l.plate = "NP" + std::to_string(n) + "-" + std::to_string(k);
            l.vin = "NV" + std::to_string(n) + "-" + std::to_string(k);
            l.make = "TOYOTA";
            l.model = "CAMRY";
            l.year = "2015";
        }
    }
    return lines;
}

// Only the first name varies with n. The phone number is the one the seeded customers carry too.
documents::FormRecord form(int n) {
    documents::FormRecord f;
    f.first = "BENCH" + std::to_string(n);
    f.last = "CUSTOMER";
    f.phone = "805-555-0100";
    f.date = "2024-03-05";
    f.pay = "VISA";
    return f;
}

// _save_doc's database work: one call of the save transaction.
void BM_SaveDocument(benchmark::State& state) {
    // The first call for a size builds the database here, before the loop starts the timer.
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    int n = 0;
    for (auto _ : state) {
        auto lines = five_lines(++n);
        auto r = documents::save_document(*f.db, form(n), lines, false, "");
        benchmark::DoNotOptimize(r);
    }
}

// Baseline: the same rows (customer, 4 vehicles, document, 5 lines, 7
// events) through cached prepared INSERTs in one transaction.
void BM_SaveDocument_Baseline_PreparedInserts(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    auto& db = *f.db;
    // All five statements are prepared before the loop, so the baseline pays for binding and
    // executing but not for parsing SQL.
    SQLite::Statement cust(db,
                           "INSERT INTO customers (customer_id, first_name, last_name, phone, "
                           "created_at, updated_at) VALUES (?,?,?,?,?,?)");
    SQLite::Statement veh(db,
                          "INSERT INTO vehicles (vehicle_id, customer_id, vin, plate, make, model, year, "
                          "updated_at) VALUES (?,?,?,?,?,?,?,?)");
    SQLite::Statement inv(db,
                          "INSERT INTO invoices (invoice_id, invoice_number, customer_id, customer_name, "
                          "first_name, last_name, invoice_date, plate, vin, year, make, model, "
                          "amount_cents, payment_method, status, created_at, updated_at, test_result) "
                          "VALUES (?,0,?,?,?,?,?,?,?,?,?,?,24500,'VISA','PAID',?,?,'PASS')");
    SQLite::Statement line(db,
                           "INSERT INTO invoice_lines (invoice_id, vin, plate, year, make, model, service, "
                           "result, price, remote_item_id) VALUES (?,?,?,?,?,?,?,?,?,?)");
    SQLite::Statement out(db,
                          "INSERT INTO outbox (event_id, entity, action, payload, created_at) "
                          "VALUES (?,?,'upsert',?,?)");
    int n = 0;
    for (auto _ : state) {
        ++n;
        auto lines = five_lines(n);
        const documents::FormRecord fr = form(n);
        const std::string now = store::now_iso();
        const std::string cid = store::new_uuid(), did = store::new_uuid();
        // One explicit transaction per invoice, so each iteration pays for exactly one commit.
        db.exec("BEGIN");
        cust.bind(1, cid);
        cust.bind(2, fr.first);
        cust.bind(3, fr.last);
        cust.bind(4, fr.phone);
        cust.bind(5, now);
        cust.bind(6, now);
        cust.exec();
        cust.reset();
        for (const auto& l : lines) {
            // The fee line has no plate, so five lines give four vehicles.
            if (l.plate.empty()) continue;
            veh.bind(1, store::new_uuid());
            veh.bind(2, cid);
            veh.bind(3, l.vin);
            veh.bind(4, l.plate);
            veh.bind(5, l.make);
            veh.bind(6, l.model);
            veh.bind(7, l.year);
            veh.bind(8, now);
            veh.exec();
            veh.reset();
        }
        int k = 1;
        // The order must follow the 13 placeholders of the invoice INSERT; the number, amount,
        // payment method, status and test result are literals there and take no place in the list.
        // The vehicle columns come from the first line.
        for (const std::string& v :
             {did, cid, fr.first + " " + fr.last, fr.first, fr.last, fr.date, lines[0].plate,
              lines[0].vin, lines[0].year, lines[0].make, lines[0].model, now, now})
            inv.bind(k++, v);
        inv.exec();
        inv.reset();
        for (const auto& l : lines) {
            int j = 1;
            // Pointers avoid copying the strings. They fill parameters 1 to 8 in column order,
            // which leaves j at 9 for the price and 10 for the item id.
            for (const std::string* v : {&did, &l.vin, &l.plate, &l.year, &l.make, &l.model, &l.service,
                                         &l.result})
                line.bind(j++, *v);
            line.bind(j++, l.price);
            line.bind(j++, store::new_uuid());
            line.exec();
            line.reset();
        }
        for (int e = 0; e < 7; ++e) {
            out.bind(1, store::new_uuid());
            // Event 0 is the invoice, 1 to 5 are its lines and 6 is the customer, which makes
            // seven.
            out.bind(2, e == 0 ? "invoice" : e == 6 ? "customer" : "invoice_item");
            // All seven events carry the same small payload whatever their entity; only the event
            // id and entity differ.
            out.bind(3, R"({"invoice_id":")" + did + R"(","name":"Smog Test","price":6000})");
            out.bind(4, now);
            out.exec();
            out.reset();
        }
        db.exec("COMMIT");
    }
}

}  // namespace

// Both benchmarks must keep the same sizes and settings for their figures to be comparable. Each
// of the five repetitions runs for at least a second, and only the aggregates are printed.
BENCHMARK(BM_SaveDocument)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(1.0);
BENCHMARK(BM_SaveDocument_Baseline_PreparedInserts)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(1.0);

BENCHMARK_MAIN();
