// Merge rule of pulled document lines.
#include <cstdint>
#include <optional>
#include <string>

#include "store/records.h"
#include "store/test_result.h"
#include "sync/log.h"
#include "sync/merge.h"
#include "sync/merge_util.h"
#include "sync/payload.h"
#include "sync/payloads.h"

namespace velmora::sync {

using store::trim;

void _merge_invoice_item(store::Db& db, const Payload& p, std::int64_t seq,
                         const KnownDocuments* known, bool later_than_own,
                         std::unordered_set<std::string>* unsettled) {
    const std::string doc = p.first_text({"invoice_id", "parent_id"});
    if (doc.empty()) {
        log_line("[Item] SKIP — no invoice_id in payload keys: " + p.keys());
        return;
    }
    const std::string given_id = p.first_text({"id", "item_id"});
    const std::string service = p.first_text({"service", "name", "description"});

    double qty = 1;
    if (p.has("qty")) {
        auto q = p.number("qty");
        qty = (q && *q != 0) ? *q : 1;
    }

    std::optional<double> cents;
    double price = 0;
    const char* cents_key = p.has("unit_price_cents") ? "unit_price_cents"
                            : p.has("price_cents")    ? "price_cents"
                                                             : nullptr;
    if (cents_key) {
        cents = p.number(cents_key).value_or(0.0);
        price = *cents / 100.0 * qty;
    } else {
        const char* dk = p.has("price")        ? "price"
                         : p.has("unit_price") ? "unit_price"
                                                      : nullptr;
        if (dk) price = p.number(dk).value_or(0.0);
    }
    // A line holds whole cents, as one made on the form does: reports add
    // the stored prices, and the document's total is whole cents.
    price = round_to_cent(price);
    log_line("[Item] invoice=" + first8(doc) + " item_id=" +
             (given_id.empty() ? std::string("NONE") : first8(given_id)) + " service='" + service +
             "' unit_price_cents=" + (cents ? num_text(*cents) : std::string("None")) +
             " qty=" + num_text(qty) + " price=" + num_text(price));

    std::string vin = p.text("vin"), plate = p.text("plate"),
                odometer = p.first_text({"odometer", "odo"}), year = p.text("year"),
                make = p.text("make"), model = p.text("model");
    const DocumentFacts* doc_facts = nullptr;
    if (known) {
        auto it = known->find(doc);
        if (it != known->end()) doc_facts = &it->second;
    }
    std::optional<DocumentFacts> read;
    if (!doc_facts) {
        auto q = db.cached(
            "SELECT from_mobile, vin, plate, year, make, model FROM invoices"
            " WHERE invoice_id = ?");
        q->bindNoCopy(1, doc);
        if (q->executeStep()) {
            DocumentFacts& f = read.emplace();
            f.made_here = q->getColumn(0).getInt() == 0;
            f.vin = q->getColumn(1).getString();
            f.plate = q->getColumn(2).getString();
            f.year = q->getColumn(3).getString();
            f.make = q->getColumn(4).getString();
            f.model = q->getColumn(5).getString();
            doc_facts = &*read;
        }
    }
    if (doc_facts) {
        // The lines of a document made here stay as made here; its total
        // is kept by the document rule and must keep adding up.
        if (doc_facts->made_here && !later_than_own) {
            log_line("[Item] SKIP — document made here: invoice=" + first8(doc) +
                     " item_id=" + (given_id.empty() ? std::string("NONE") : first8(given_id)));
            return;
        }
        if (vin.empty() && plate.empty() && year.empty() && make.empty() && model.empty()) {
            vin = trim(doc_facts->vin);
            plate = trim(doc_facts->plate);
            year = trim(doc_facts->year);
            make = trim(doc_facts->make);
            model = trim(doc_facts->model);
        }
    }
    log_line("[Item]   vehicle: vin='" + vin + "' plate='" + plate + "' year='" + year +
             "' make='" + make + "' model='" + model + "'");

    const std::string result = p.first_text({"result", "status"});
    const std::string cert = p.first_text({"cert", "certificate"});
    double discount = 0;
    if (p.has("discount")) discount = round_to_cent(p.number("discount").value_or(0.0));

    // An item without an id gets one derived from its event, so applying the
    // same event again (every start pulls from zero) finds the same line.
    std::string item_id = given_id;
    if (item_id.empty())
        item_id = seq > 0 ? name_uuid("item-seq:" + std::to_string(seq) + ":" + doc)
                          : name_uuid("item-payload:" + doc + ":" + p.dump());

    const std::string* const texts[] = {&doc,  &vin,   &plate,   &odometer, &year,
                                        &make, &model, &service, &result,   &cert};
    // One statement for both cases: the conflict target is the partial unique
    // index, so an existing line keeps its row and a new one is inserted.
    store::SingleWrite g(db);
    {
        auto up = db.cached(
            "INSERT INTO invoice_lines (invoice_id, vin, plate, odometer, year, make, model,"
            " service, result, cert, discount, price, remote_item_id)"
            " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)"
            " ON CONFLICT(remote_item_id) WHERE remote_item_id <> '' DO UPDATE SET"
            " invoice_id=excluded.invoice_id, vin=excluded.vin, plate=excluded.plate,"
            " odometer=excluded.odometer, year=excluded.year, make=excluded.make,"
            " model=excluded.model, service=excluded.service, result=excluded.result,"
            " cert=excluded.cert, discount=excluded.discount, price=excluded.price"
            // Nor is a line of a document made here moved away by its id,
            // unless it stays in the document whose later edit this is.
            " WHERE IFNULL((SELECT from_mobile FROM invoices"
            " WHERE invoices.invoice_id = invoice_lines.invoice_id), 1) <> 0"
            " OR (? AND invoice_lines.invoice_id = excluded.invoice_id)");
        int k = 1;
        for (const std::string* v : texts) up->bindNoCopy(k++, *v);
        up->bind(k++, discount);
        up->bind(k++, price);
        up->bindNoCopy(k++, item_id);
        up->bind(k++, later_than_own ? 1 : 0);
        if (up->exec() == 0)
            log_line("[Item] SKIP — line of a document made here: item_id=" + first8(item_id));
        else if (unsettled)
            unsettled->insert(doc);
        else
            store::settle_pulled_result(db, doc);
    }
    g.commit();
}

}  // namespace velmora::sync
