// Merge rules of the pulled fleet accounts: an account's details stored by
// its name, and payments stored once by their id. The balance follows by
// itself (store/accounts.h); no event carries it.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "store/accounts.h"
#include "store/records.h"
#include "sync/log.h"
#include "sync/merge.h"
#include "sync/payload.h"

namespace velmora::sync {

namespace {

// JSON text of a member that must be an array (of texts) or an object (of
// numbers); anything else gives `empty`.
std::string json_member(const Payload& p, const char* key, bool array, const char* empty) {
    auto v = p.find(key);
    if (!v) return empty;
    const Json j = to_json(*v);
    if (array) {
        if (!j.is_array()) return empty;
        Json out = Json::array();
        // Entries of another type are dropped one by one instead of rejecting the list: ["Cash",
        // 5, "Check"] is stored as ["Cash","Check"].
        for (const auto& t : j)
            if (t.is_string()) out.push_back(t);
        return out.dump();
    }
    if (!j.is_object()) return empty;
    Json out = Json::object();
    // Same filter for the object: {"oil": 4500, "tires": "n/a"} keeps only oil. Json is the
    // ordered variant, so the keys stay in the order they came.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it->is_number()) out[it.key()] = *it;
    return out.dump();
}

// Gives 0 or 1 for the column: a boolean as it is, a number as 1 unless it is zero, and 0 when the
// member is missing or yields no number.
int flag(const Payload& p, const char* key) {
    auto v = p.find(key);
    if (!v) return 0;
    if (v->is_bool()) return v->get_bool().value() ? 1 : 0;
    auto n = p.number(key);
    return n && *n != 0 ? 1 : 0;
}

}  // namespace

void _merge_account(store::Db& db, const Payload& p) {
    // The conflict key of the upsert below, so " Acme " and "ACME" reach one row. Payments
    // normalise account_name the same way; change both together or they stop matching.
    const std::string name = store::to_upper(store::trim(p.text("company_name")));
    if (name.empty()) {
        log_line("[Sync] SKIP account without company_name");
        return;
    }
    std::string status = p.text("status");
    // The comparison is exact, so "inactive" in lower case is stored as Active, as is a missing
    // status.
    if (status != "Active" && status != "Inactive") status = "Active";
    // An existing row has every listed column but its name overwritten, so the event counts as the
    // whole account, not a patch: without tax_exempt the stored flag goes back to 0, without
    // payment_types the list becomes [].
    auto q = db.cached(
        "INSERT INTO accounts (company_name, updated_at, contact_name, phone, email, address1, address2,"
        " city, state, zip, account_status, tax_exempt, require_po, payment_types, custom_pricing)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"
        " ON CONFLICT(company_name) DO UPDATE SET updated_at = excluded.updated_at,"
        " contact_name = excluded.contact_name, phone = excluded.phone, email = excluded.email,"
        " address1 = excluded.address1, address2 = excluded.address2, city = excluded.city,"
        " state = excluded.state, zip = excluded.zip, account_status = excluded.account_status,"
        " tax_exempt = excluded.tax_exempt, require_po = excluded.require_po,"
        " payment_types = excluded.payment_types, custom_pricing = excluded.custom_pricing");
    // The binds follow the column list by position: the eight texts of the loop fill ?3 to ?10,
    // status is ?11 and custom_pricing ends at ?15.
    int k = 1;
    q->bind(k++, name);
    q->bind(k++, store::now_iso());
    for (const char* key : {"contact_name", "phone", "email", "address1", "address2", "city", "state", "zip"})
        q->bind(k++, store::trim(p.text(key)));
    q->bind(k++, status);
    q->bind(k++, flag(p, "tax_exempt"));
    q->bind(k++, flag(p, "require_po"));
    q->bind(k++, json_member(p, "payment_types", true, "[]"));
    q->bind(k++, json_member(p, "custom_pricing", false, "{}"));
    q->exec();
    log_line("[Sync]   -> account " + name);
}

void _merge_account_payment(store::Db& db, const Payload& p) {
    store::Payment pay;
    pay.payment_id = p.text("payment_id");
    pay.account_name = store::to_upper(store::trim(p.text("account_name")));
    if (pay.payment_id.empty() || pay.account_name.empty()) {
        log_line("[Sync] SKIP account_payment without payment_id or account_name");
        return;
    }
    // Only a bad amount is skipped here; other exceptions go on to the caller.
    try {
        pay.amount = p.whole("amount_cents");
    } catch (const std::invalid_argument&) {
        log_line("[Sync] SKIP account_payment " + pay.payment_id + ": amount_cents is not a whole number");
        return;
    }
    pay.date = p.text("date");
    pay.note = p.text("note");
    if (store::insert_payment(db, pay))
        log_line("[Sync]   -> payment " + pay.payment_id.substr(0, 8) + " of " + pay.account_name + " (" +
                 std::to_string(pay.amount) + " cents)");
}

}  // namespace velmora::sync
