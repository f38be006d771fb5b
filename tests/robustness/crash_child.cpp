// Works on a local database until it is killed: "save" stores documents in a
// loop, "pull" applies a long pulled log in chunks over and over. It writes
// one line to standard output once the database is open, so the killer
// knows the work has begun.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "documents/doc_store.h"
#include "store/db.h"
#include "sync/engine.h"
#include "sync/log.h"

using namespace velmora;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kLogLength = 1200;  // events in the pulled log
constexpr std::int64_t kAnswerSize = 300;  // events per pull answer

documents::LineRecord line(const std::string& service, double price, int n) {
    documents::LineRecord l;
    l.service = service;
    l.price = price;
    l.result = "Pass";
    l.plate = "7ABC" + std::to_string(n % 1000);
    l.vin = "1HGCM82633A00" + std::to_string(1000 + n % 9000);
    return l;
}

[[noreturn]] void save_forever(store::Db& db) {
    std::string last;
    for (int n = 0;; ++n) {
        documents::FormRecord f;
        f.first = "JANE";
        f.last = "ROE" + std::to_string(n % 7);
        f.company = n % 2 ? "FLEET " + std::to_string(n % 3) : "";
        f.date = "2024-03-05";
        f.pay = n % 2 ? "CHARGE" : "CASH";
        f.notes = std::string(static_cast<std::size_t>(n % 5) * 200, 'x');
        std::vector<documents::LineRecord> lines{line("Smog Test", 40 + n % 9, n),
                                             line("Truck Check", 25.5, n + 1)};
        if (n % 3) lines.push_back(line("Smog Test", 10, n + 2));
        // Every third save edits the previous document instead.
        const bool edit = n % 3 == 2 && !last.empty();
        last = documents::save_document(db, f, lines, n % 4 == 0, edit ? last : "").invoice_id;
    }
}

// Event `seq` of the log: a customer, then its document, then the line.
Json pulled_event(std::int64_t seq) {
    const std::string k = std::to_string(seq);
    Json e = Json{{"seq", seq}, {"action", "upsert"}};
    switch (seq % 3) {
        case 1:
            e["entity"] = "customer";
            e["payload"] = {{"customer_id", "c-" + k}, {"first_name", "ANN"}, {"last_name", "LEE" + k}};
            break;
        case 2:
            e["entity"] = "invoice";
            e["payload"] = {{"invoice_id", "p-" + k}, {"invoice_number", seq},
                            {"customer_id", "c-" + std::to_string(seq - 1)},
                            {"customer_name", "ANN LEE"}, {"status", "PAID"}, {"amount_cents", 4000},
                            {"invoice_date", "2024-03-01"}, {"plate", "P" + k}};
            break;
        default:
            e["entity"] = "invoice_item";
            e["payload"] = {{"id", "it-" + k}, {"invoice_id", "p-" + std::to_string(seq - 1)},
                            {"service", "Smog Test"}, {"price", 4000}};
    }
    return e;
}

[[noreturn]] void pull_forever(store::Db& db) {
    for (;;) {
        const std::int64_t since = store::get_last_seq(db);
        if (since >= kLogLength) {
            // Start over, as after an account switch.
            store::WriteGroup g(db);
            for (const char* t : {"invoice_lines", "invoices", "vehicles", "customers"})
                db.exec(std::string("DELETE FROM ") + t);
            store::set_last_seq(db, 0);
            g.commit();
            continue;
        }
        Json events = Json::array();
        for (std::int64_t s = since + 1; s <= std::min(kLogLength, since + kAnswerSize); ++s)
            events.push_back(pulled_event(s));
        sync::apply_pull_events(db, events, since, 40);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "save") && std::strcmp(argv[1], "pull"))) {
        std::fprintf(stderr, "usage: %s save|pull DATABASE\n", argv[0]);
        return 2;
    }
    sync::set_log_stdout(false);
    auto db = store::get_db(argv[2]);
    store::init_db(*db);
    store::migrate_db(*db);
    std::printf("ready\n");
    std::fflush(stdout);
    if (argv[1][0] == 's') save_forever(*db);
    pull_forever(*db);
}
