// Merge rules of pulled documents: the document rule and the delete.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "store/records.h"
#include "sync/log.h"
#include "sync/merge.h"
#include "sync/merge_util.h"
#include "sync/payload.h"

namespace velmora::sync {

using store::trim;

void _delete_invoice(store::Db& db, const Payload& p) {
    std::string id = p.text("invoice_id");
    if (id.empty()) return;
    store::WriteGroup g(db);
    {
        auto dl = db.cached("DELETE FROM invoice_lines WHERE invoice_id = ?");
        dl->bind(1, id);
        dl->exec();
    }
    {
        auto di = db.cached("DELETE FROM invoices WHERE invoice_id = ?");
        di->bind(1, id);
        di->exec();
    }
    g.commit();
}

namespace {

bool is_final(const std::string& s) {
    return s == "PAID" || s == "FINALIZED" || s == "COMPLETE";
}

// A rule's writes after its first one. The document rule has no savepoint of
// its own (copying every page it touches into one costs a large pull more
// than the writes themselves), so its writes go in an order where only the
// first can be refused for what the event holds. Should a later one fail all
// the same, the event cannot be dropped alone: it fails the whole
// transaction instead, which is rolled back and pulled again.
template <class F>
void after_first_write(F&& write) {
    try {
        write();
    } catch (const std::exception& e) {
        if (is_database_failure(e)) throw;
        throw PartlyApplied(e.what());
    }
}

// The stored row of the event's document, as the rule reads it.
struct Local {
    int from_mobile = 0, synced = 0;
    std::string status;
    std::int64_t number = 0;
    std::string plate, vin, year, make, model;
};

std::optional<Local> read_local(store::Db& db, const std::string& id) {
    std::optional<Local> local;
    auto q = db.cached(
        "SELECT from_mobile, synced, status, invoice_number, plate, vin, year,"
        " make, model FROM invoices WHERE invoice_id = ?");
    q->bindNoCopy(1, id);
    if (q->executeStep()) {
        Local& l = local.emplace();
        l.from_mobile = q->getColumn(0).getInt();
        l.synced = q->getColumn(1).getInt();
        l.status = q->getColumn(2).getString();
        l.number = q->getColumn(3).isNull() ? 0 : q->getColumn(3).getInt64();
        l.plate = q->getColumn(4).getString();
        l.vin = q->getColumn(5).getString();
        l.year = q->getColumn(6).getString();
        l.make = q->getColumn(7).getString();
        l.model = q->getColumn(8).getString();
    }
    return local;
}

// The lines the saving computer removed go here too: those its `item_ids`
// leave out, unless changed here after the event or about to be sent.
void remove_unlisted_lines(store::Db& db, const Payload& p, const std::string& id, std::int64_t seq) {
    auto ids = p.find("item_ids");
    if (!ids || !ids->is_array()) return;
    auto rm = db.cached(
        "DELETE FROM invoice_lines WHERE invoice_id = ? AND remote_item_id NOT IN"
        " (SELECT value FROM json_each(?) WHERE type = 'text')"
        " AND NOT EXISTS (SELECT 1 FROM record_marks WHERE record_key = 'line:' || remote_item_id"
        " AND mark > ?) AND NOT EXISTS (SELECT 1 FROM outbox"
        " WHERE record_key = 'line:' || invoice_lines.remote_item_id)");
    const std::string listed = to_json(*ids).dump();
    rm->bindNoCopy(1, id);
    rm->bindNoCopy(2, listed);
    rm->bind(3, static_cast<std::int64_t>(seq));
    if (const int n = rm->exec(); n > 0)
        log_line("[Merge] -> removed " + std::to_string(n) + " line(s) no longer on the document");
}

// Made here: only the number, the confirmation and a final status.
DocumentFacts merge_made_here(store::Db& db, const Payload& p, const std::string& id,
                              const Local& local, std::int64_t incoming, store::SingleWrite& g,
                              bool older_than_own, std::int64_t seq) {
    log_line("[Merge] -> desktop invoice, updating num " + std::to_string(local.number) +
             " -> " + std::to_string(incoming));
    const std::string status = store::to_upper(p.text("status"));
    const std::string method = p.text("payment_method");
    bool written = false;
    if (incoming != 0 && incoming != local.number) {
        auto u = db.cached(
            "UPDATE invoices SET invoice_number = ?, synced = 1"
            " WHERE invoice_id = ?");
        u->bind(1, static_cast<std::int64_t>(incoming));
        u->bindNoCopy(2, id);
        u->exec();
        written = true;
        log_line("[Merge] -> updated invoice_number to " + std::to_string(incoming));
    } else if (local.synced == 0) {
        auto u = db.cached("UPDATE invoices SET synced = 1 WHERE invoice_id = ?");
        u->bindNoCopy(1, id);
        u->exec();
        written = true;
    }
    if (is_final(status) && !is_final(local.status)) {
        auto set_final = [&] {
            auto u = db.cached(
                "UPDATE invoices SET status = ?, payment_method = ?, synced = 1"
                " WHERE invoice_id = ?");
            u->bindNoCopy(1, status);
            u->bindNoCopy(2, method);
            u->bindNoCopy(3, id);
            u->exec();
        };
        if (written)
            after_first_write(set_final);
        else
            set_final();
        written = true;
    }
    if (older_than_own) {
        if (written)
            after_first_write([&] { remove_unlisted_lines(db, p, id, seq); });
        else
            remove_unlisted_lines(db, p, id, seq);
    }
    g.commit();
    // As a line's rule would read the row: the stored vehicle.
    return DocumentFacts{true, local.vin, local.plate, local.year, local.make, local.model};
}

}  // namespace

std::optional<DocumentFacts> _merge_invoice(store::Db& db, const Payload& p, bool later_than_own,
                                            std::int64_t seq, bool older_than_own) {
    std::string id = p.text("invoice_id");
    if (id.empty()) return std::nullopt;
    store::SingleWrite g(db);

    std::optional<Local> local = read_local(db, id);
    const std::int64_t incoming = p.whole("invoice_number");
    std::string existing = "None";
    if (local)
        existing = "(from_mobile=" + std::to_string(local->from_mobile) +
                   ", synced=" + std::to_string(local->synced) + ", status='" + local->status +
                   "', invoice_number=" + std::to_string(local->number) + ")";
    log_line("[Merge] invoice=" + first8(id) + " incoming_num=" + std::to_string(incoming) +
             " existing=" + existing);

    // A document made here takes only its number and final status, unless
    // the edit is later than this computer's own last change of it.
    const bool made_here = local && local->from_mobile == 0;
    if (made_here && !later_than_own)
        return merge_made_here(db, p, id, *local, incoming, g, older_than_own, seq);
    if (older_than_own) {
        if (local) remove_unlisted_lines(db, p, id, seq);
        g.commit();
        return std::nullopt;
    }
    if (made_here) log_line("[Merge] -> desktop invoice, taking a later edit from another device");

    // Everything the event holds is read before the first write.
    std::string first = p.text("first_name");
    std::string last = p.text("last_name");
    std::string company = p.text("company_name");
    std::string display = p.text("customer_name");
    if (display.empty()) display = trim(first + " " + last);
    if (!display.empty() && first.empty() && last.empty()) split_name(display, first, last);

    std::string cid = trim(p.text("customer_id"));
    const std::string now = store::now_iso();
    // A nameless customer of a document is the document's own: its id comes
    // from the document, so every application gives the same one.
    if (cid.empty() && first.empty() && last.empty() && company.empty())
        cid = name_uuid("invoice-customer:" + id);
    // A customer matched by name, or a new one, is written after the document.
    bool new_by_name = false;
    if (cid.empty()) {
        cid = store::find_customer_id(db, first, last, company);
        if (cid.empty()) {
            cid = store::new_uuid();
            new_by_name = true;
        }
    }

    std::string status = store::to_upper(p.text("status"));
    if (status.empty()) status = "DRAFT";
    std::int64_t number = incoming;
    // A later edit without a number keeps the one this computer has.
    if (made_here && number == 0) number = local->number;
    const int is_estimate = status == "ESTIMATE" ? 1 : 0;
    std::string plate = p.text("plate"), vin = p.text("vin"),
                year = p.text("year"), make = p.text("make"),
                model = p.text("model");
    if (local) {
        // A pull never blanks the vehicle of a stored document.
        if (plate.empty()) plate = std::move(local->plate);
        if (vin.empty()) vin = std::move(local->vin);
        if (year.empty()) year = std::move(local->year);
        if (make.empty()) make = std::move(local->make);
        if (model.empty()) model = std::move(local->model);
    }
    const std::int64_t amount = p.whole("amount_cents");
    const std::string date = p.text("invoice_date");
    const std::string method = p.text("payment_method");
    const std::string notes = p.text("notes");
    const std::string* const texts[] = {&cid,   &display, &first, &last, &company, &date,
                                        &plate, &vin,     &year,  &make, &model};

    // First the document: it carries every value of the event, so the writes
    // after it hold nothing it did not already accept.
    if (!local) {
        auto ins = db.cached(
            "INSERT INTO invoices (invoice_id, invoice_number, customer_id,"
            " customer_name, first_name, last_name, company_name, invoice_date,"
            " plate, vin, year, make, model, amount_cents, payment_method, status,"
            " notes, is_estimate, from_mobile, created_at, updated_at, synced)"
            " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1,?,?,1)");
        int k = 1;
        ins->bindNoCopy(k++, id);
        ins->bind(k++, static_cast<std::int64_t>(incoming));
        for (const std::string* v : texts) ins->bindNoCopy(k++, *v);
        ins->bind(k++, static_cast<std::int64_t>(amount));
        ins->bindNoCopy(k++, method);
        ins->bindNoCopy(k++, status);
        ins->bindNoCopy(k++, notes);
        ins->bind(k++, is_estimate);
        ins->bindNoCopy(k++, now);
        ins->bindNoCopy(k++, now);
        ins->exec();
    } else {
        auto up = db.cached(
            "UPDATE invoices SET invoice_number=?, customer_id=?, customer_name=?,"
            " first_name=?, last_name=?, company_name=?, invoice_date=?, plate=?,"
            " vin=?, year=?, make=?, model=?, amount_cents=?, payment_method=?,"
            " status=?, notes=?, is_estimate=?, from_mobile=?, updated_at=?,"
            " synced=1 WHERE invoice_id=?");
        int k = 1;
        up->bind(k++, static_cast<std::int64_t>(number));
        for (const std::string* v : texts) up->bindNoCopy(k++, *v);
        up->bind(k++, static_cast<std::int64_t>(amount));
        up->bindNoCopy(k++, method);
        up->bindNoCopy(k++, status);
        up->bindNoCopy(k++, notes);
        up->bind(k++, is_estimate);
        up->bind(k++, made_here ? 0 : 1);
        up->bindNoCopy(k++, now);
        up->bindNoCopy(k++, id);
        up->exec();
    }
    after_first_write([&] {
        if (new_by_name) {
            store::CustomerFields c;
            c.first_name = first;
            c.last_name = last;
            c.company_name = company;
            store::upsert_customer(db, c, 0, cid);
        } else {
            // Usually the customer's own event stored it already; a look-up
            // costs less than an insert that is then ignored.
            bool stored = false;
            {
                auto q = db.cached("SELECT 1 FROM customers WHERE customer_id = ?");
                q->bindNoCopy(1, cid);
                stored = q->executeStep();
            }
            if (!stored) {
                auto ins = db.cached(
                    "INSERT OR IGNORE INTO customers (customer_id, first_name, last_name,"
                    " company_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)");
                ins->bindNoCopy(1, cid);
                ins->bindNoCopy(2, first);
                ins->bindNoCopy(3, last);
                ins->bindNoCopy(4, company);
                ins->bindNoCopy(5, now);
                ins->bindNoCopy(6, now);
                ins->exec();
            }
        }
        if (!plate.empty() || !vin.empty())
            store::upsert_vehicle(db, cid, vin, plate, make, model, year);
        remove_unlisted_lines(db, p, id, seq);
    });
    g.commit();
    // A made-here document that took this edit still counts as made here
    // for lines of events no later than its own change; the pull decides
    // that per event.
    return DocumentFacts{made_here, std::move(vin), std::move(plate), std::move(year), std::move(make),
                         std::move(model)};
}

}  // namespace velmora::sync
