/*
 * Turns the business record and the price list into the texts the settings pages show, and writes
 * edited texts back. Prices travel as text and are compared in whole cents by cents_of and holds,
 * on which both service_edited and save_services rest. A save compares three states of a row: what
 * it showed, what the clerk left in it and what is stored now, paired up by match_service_rows.
 * Changes to the price list are stored and queued for sync inside one write group, which takes
 * effect only with its commit.
 */
#include "backoffice/settings_data.h"

#include <map>
#include <set>

#include "documents/lines.h"
#include "store/records.h"
#include "sync/engine.h"
#include "sync/payloads.h"

namespace velmora::backoffice {

BusinessForm business_form(const Json& rec) {
    BusinessForm f;
    f.name = store::json_text(rec, "name");
    f.address_line1 = store::json_text(rec, "address_line1");
    f.address_line2 = store::json_text(rec, "address_line2");
    f.phone = store::json_text(rec, "phone");
    f.email = store::json_text(rec, "email");
    f.ard = store::json_text(rec, "ard");
    // The fee may be stored as a number or as text. Text is shown as it stands, even if it is no
    // number; a missing fee or one of another type shows the default.
    auto it = rec.find("card_fee");
    if (it != rec.end() && it->is_number())
        f.card_fee = documents::decimal_text(it->get<double>());
    else if (it != rec.end() && it->is_string())
        f.card_fee = it->get<std::string>();
    else
        f.card_fee = documents::decimal_text(documents::kDefaultCardFee);
    f.logo_path = store::json_text(rec, "logo_path");
    f.invoice_notice = store::json_text(rec, "invoice_notice");
    return f;
}

Json business_record(const BusinessForm& f) {
    // Starting from the defaults gives every default key a value, even those the form has no field
    // for.
    Json rec = store::default_business();
    rec["name"] = store::trim(f.name);
    rec["address_line1"] = store::trim(f.address_line1);
    rec["address_line2"] = store::trim(f.address_line2);
    rec["phone"] = store::trim(f.phone);
    rec["email"] = store::trim(f.email);
    rec["ard"] = store::trim(f.ard);
    // Stored as a number even when the record held text before, so business_form takes its first
    // branch the next time.
    rec["card_fee"] = documents::read_decimal(f.card_fee).value_or(documents::kDefaultCardFee);
    rec["logo_path"] = store::trim(f.logo_path);
    rec["invoice_notice"] = store::trim(f.invoice_notice);
    return rec;
}

double amount_or_zero(const std::string& text) { return documents::read_decimal(text).value_or(0.0); }

namespace {

// An entry that is not an object counts as having no id, and is then matched by name alone.
std::string id_of(const Json& entry) {
    return entry.is_object() ? store::json_text(entry, "service_id") : std::string();
}

Json entry_of(double price, double fee, const std::string& id) {
    Json e = Json::object();
    e["price"] = price;
    e["cert_fee"] = fee;
    e["service_id"] = id;
    return e;
}

std::int64_t cents_of(const std::string& text) { return sync::to_cents(amount_or_zero(text)); }

// The name a save would store: a blank entry falls back to the name the row showed, so clearing
// the field is no rename.
std::string typed_name(const ServiceEdit& e) {
    const std::string n = store::trim(e.name_text);
    return n.empty() ? e.shown.orig_name : n;
}

// Names must match exactly, amounts only to the cent: "50" and "50.00" are equal. An amount that
// does not read counts as 0 and so equals an empty one.
bool holds(const ServiceRow& entry, const std::string& name, const std::string& price_text,
           const std::string& fee_text) {
    return entry.orig_name == name && cents_of(entry.price_text) == cents_of(price_text) &&
           cents_of(entry.fee_text) == cents_of(fee_text);
}

}  // namespace

// Rows come out in the order of the stored object. save_services relies on this when it counts
// through the list to find a row's entry again.
std::vector<ServiceRow> service_rows(const Json& services) {
    std::vector<ServiceRow> rows;
    if (!services.is_object()) return rows;
    for (auto it = services.begin(); it != services.end(); ++it) {
        ServiceRow r;
        r.orig_name = it.key();
        r.service_id = id_of(it.value());
        r.name_text = it.key();
        r.price_text = documents::decimal_text(store::json_number(it.value(), "price", 0.0));
        r.fee_text = documents::decimal_text(store::json_number(it.value(), "cert_fee", 0.0));
        rows.push_back(std::move(r));
    }
    return rows;
}

std::vector<int> match_service_rows(const std::vector<ServiceRow>& shown, const std::vector<ServiceRow>& stored) {
    std::vector<int> match(shown.size(), -1);
    std::vector<bool> taken(stored.size(), false);
    std::map<std::string, int> by_id, by_name;
    // Walking backwards lets the lower index overwrite the higher: for an id held by entries 1 and
    // 4, the map ends with 1.
    for (int j = static_cast<int>(stored.size()) - 1; j >= 0; --j) {
        const ServiceRow& s = stored[static_cast<std::size_t>(j)];
        if (!s.service_id.empty()) by_id[s.service_id] = j;  // the first of an id wins
        by_name[s.orig_name] = j;
    }
    // Gives entry and row to each other at most once; a row that comes second for an entry stays
    // at -1.
    const auto take = [&](std::size_t i, const std::map<std::string, int>& index, const std::string& key) {
        auto it = index.find(key);
        if (it == index.end() || taken[static_cast<std::size_t>(it->second)]) return;
        match[i] = it->second;
        taken[static_cast<std::size_t>(it->second)] = true;
    };
    // The id pass must finish for all rows before names are tried. Say row 0 showed "Smog" without
    // an id, row 1 showed "Test" with id 7, and the store holds only "Smog" with id 7, a rename.
    // Row 1 takes it by id and row 0 gets -1; in a single pass row 0 would have taken it by name.
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (!shown[i].service_id.empty()) take(i, by_id, shown[i].service_id);
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (match[i] < 0) take(i, by_name, shown[i].orig_name);
    return match;
}

bool service_edited(const ServiceEdit& e) { return !holds(e.shown, typed_name(e), e.price_text, e.fee_text); }

void add_service(store::Db& db, const std::string& name, const std::string& price_text,
                 const std::string& fee_text) {
    // The new list and its queued upsert share this group, so that neither is stored without the
    // other.
    store::WriteGroup g(db);
    Json list = store::get_services(db);
    if (!list.is_object()) list = Json::object();
    // Assigning an existing key keeps its place in the ordered object.
    list[name] = entry_of(amount_or_zero(price_text), amount_or_zero(fee_text), store::new_uuid());
    store::set_services(db, list);
    sync::enqueue(db, "service", "upsert", sync::service_upsert_payload(name, list[name]));
    g.commit();
}

void delete_service(store::Db& db, const ServiceRow& row) {
    store::WriteGroup g(db);
    Json list = store::get_services(db);
    if (list.is_object() && list.contains(row.orig_name)) {
        list.erase(row.orig_name);
        store::set_services(db, list);
    }
    Json entry = Json::object();
    entry["service_id"] = row.service_id;  // empty: the payload gets a new id
    // Queued even when the name was not in the local list.
    sync::enqueue(db, "service", "delete", sync::service_delete_payload(row.orig_name, entry));
    g.commit();
}

ServiceSave save_services(store::Db& db, const std::vector<ServiceEdit>& rows) {
    ServiceSave out;
    store::WriteGroup g(db);
    Json list = store::get_services(db);
    if (!list.is_object()) list = Json::object();
    const std::vector<ServiceRow> stored = service_rows(list);
    std::vector<ServiceRow> shown;
    shown.reserve(rows.size());
    for (const ServiceEdit& r : rows) shown.push_back(r.shown);
    const std::vector<int> match = match_service_rows(shown, stored);

    struct Change {
        std::string name;
        Json entry;
    };
    std::vector<Change> changes;             // in row order
    std::map<int, std::size_t> change_of;    // stored index to its change
    std::set<std::string> changed_names;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ServiceEdit& r = rows[i];
        if (!service_edited(r)) continue;  // untouched rows never overwrite what others stored
        // Indexes `stored`, which has the order of `list`; the loop that builds `next` counts in
        // the same order.
        const int m = match[i];
        if (m < 0) {
            out.removed.push_back(r.shown.orig_name);  // a Save never brings a deleted service back
            continue;
        }
        const ServiceRow& now = stored[static_cast<std::size_t>(m)];
        const std::string name = typed_name(r);
        // The store already holds what the clerk typed, so there is nothing to write or ask.
        if (holds(now, name, r.price_text, r.fee_text)) continue;
        // With 50 shown and 55 typed, a stored 50 passes on to be written, while a stored 52 is a
        // conflict. Checking 55 first, above, spares a question when both sides made the same
        // change.
        if (!holds(now, r.shown.orig_name, r.shown.price_text, r.shown.fee_text)) {
            out.conflicts.push_back({i, now});
            continue;
        }
        // The stored id comes first, then the one the row showed; a new one is made only when
        // neither has any.
        const std::string id = !now.service_id.empty()   ? now.service_id
                               : !r.shown.service_id.empty() ? r.shown.service_id
                                                             : store::new_uuid();
        // Set before the push_back, while the size is still the index the change will get.
        change_of[m] = changes.size();
        changed_names.insert(name);
        changes.push_back({name, entry_of(amount_or_zero(r.price_text), amount_or_zero(r.fee_text), id)});
    }
    // Leaves without a commit. One conflict holds back the other changed rows as well, so the
    // caller can ask and run the whole save again.
    if (!out.conflicts.empty() || changes.empty()) return out;  // nothing written

    // Rebuilt instead of edited in place, because a renamed key would otherwise move to the end.
    // With A, B and C stored and B renamed to C, A is copied, the changed entry goes in as C where
    // B stood, and the old C is left out: the result is A, C.
    Json next = Json::object();
    int j = 0;
    for (auto it = list.begin(); it != list.end(); ++it, ++j) {
        auto c = change_of.find(j);
        if (c != change_of.end())
            next[changes[c->second].name] = changes[c->second].entry;  // where the entry stood
        else if (!changed_names.count(it.key()))
            next[it.key()] = it.value();
    }
    for (const Change& c : changes) {
        sync::enqueue(db, "service", "upsert", sync::service_upsert_payload(c.name, c.entry));
        out.saved.push_back(c.name);
    }
    store::set_services(db, next);
    g.commit();
    return out;
}

// A name or a fee is mentioned only if it differs, and then on both sides, so the two halves of
// the question can be compared.
std::string service_conflict_question(const ServiceEdit& mine, const ServiceRow& stored) {
    const std::string name = typed_name(mine);
    const bool names = name != stored.orig_name;
    const bool fees = cents_of(mine.fee_text) != cents_of(stored.fee_text);
    const auto text = [&](const std::string& n, const std::string& price, const std::string& fee) {
        std::string t = names ? n + " " : std::string();
        t += documents::money_text(amount_or_zero(price));
        if (fees) t += ", cert fee " + documents::money_text(amount_or_zero(fee));
        return t;
    };
    return mine.shown.orig_name + " was changed on another computer to " +
           text(stored.orig_name, stored.price_text, stored.fee_text) + ". Save your " +
           text(name, mine.price_text, mine.fee_text) + "?";
}

}  // namespace velmora::backoffice
