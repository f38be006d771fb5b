/*
 * Applies sync payloads to the local database: customers, vehicles, the price list, documents and
 * their lines. Readers at the top turn loosely typed JSON members into text or numbers; the merge
 * functions take their values through Payload and write inside a store guard that is committed
 * last. Nameless customers and lines without an id get one derived by name_uuid, so a repeated
 * payload meets the same row. _merge_invoice returns facts that _merge_invoice_item can use in
 * place of a query. is_database_failure separates failures that concern the whole transaction from
 * those of a single payload.
 */
#include "sync/merge.h"

#include <SQLiteCpp/Exception.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <stdexcept>

#include "store/records.h"
#include "store/settings.h"
#include "sync/log.h"
#include "sync/merge_util.h"
#include "sync/payload.h"

namespace velmora::sync {

using store::trim;

// ---- reading payload members -------------------------------------------

std::optional<std::int64_t> exact_integer(double d) {
    // Below 1e15 a double holds whole numbers exactly, so the cast loses nothing: 3.0 gives 3,
    // while 3.5, infinity and NaN give no value.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15)
        return static_cast<std::int64_t>(d);
    return std::nullopt;
}

// Missing and null both read as empty. A whole float loses its fraction, so 5.0 gives "5" and an
// id sent as a float matches the same id sent as an integer; other values, such as true or 2.5,
// give their JSON text.
std::string member_text(const Json& p, const char* key) {
    if (!p.is_object()) return "";
    auto it = p.find(key);
    if (it == p.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_float()) {
        if (auto n = exact_integer(it->get<double>())) return std::to_string(*n);
    }
    return it->dump();
}

// The order of the keys is their priority. A number 0 reads as "0", which is not empty, and so
// ends the search.
std::string first_text(const Json& p, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        std::string v = member_text(p, k);
        if (!v.empty()) return v;
    }
    return "";
}

bool has_value(const Json& p, const char* key) {
    if (!p.is_object()) return false;
    auto it = p.find(key);
    return it != p.end() && !it->is_null();
}

// Text must be a number from end to end after trimming: "12.5" is taken, "12px" and "+5" are not.
// from_chars ignores the locale, so the decimal sign is always a point.
std::optional<double> as_number(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        std::string s = trim(v.get<std::string>());
        if (s.empty()) return std::nullopt;
        double d = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        if (ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(d)) return d;
    }
    return std::nullopt;
}

std::int64_t whole_number(const Json& p, const char* key) {
    if (!has_value(p, key)) return 0;
    const Json& v = p.at(key);
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d)) return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string s = trim(v.get<std::string>());
        if (s.empty()) return 0;
        std::int64_t n = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc() && ptr == s.data() + s.size()) return n;
    }
    throw std::invalid_argument(std::string(key) + " is not a whole number: " + v.dump());
}

// Gives the names only, so a log line shows the shape of a payload without its values:
// {"a":1,"b":2} reads ['a', 'b'].
std::string key_list(const Json& p) {
    if (!p.is_object()) return p.type_name();
    std::string out = "[";
    bool first = true;
    for (auto it = p.begin(); it != p.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += '\'';
        out += it.key();
        out += '\'';
    }
    out += ']';
    return out;
}

std::string num_text(double d) {
    if (auto n = exact_integer(d)) {
        // The text "%.1f" gives, without printf's cost on every item.
        char buf[32];
        char* p = buf;
        // The sign is written separately because the integer made from -0.0 is plain 0; this way
        // the text is still "-0.0".
        if (std::signbit(d)) *p++ = '-';
        // Two bytes are held back for the ".0" appended below. exact_integer allows at most 15
        // digits, so the rest of the buffer is ample: 1250 gives "1250.0".
        auto [end, ec] = std::to_chars(p, buf + sizeof buf - 2, *n < 0 ? -*n : *n);
        *end++ = '.';
        *end++ = '0';
        return std::string(buf, end);
    }
    char buf[64];
    // For a fraction this is the shortest text that reads back as the same double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return ec == std::errc() ? std::string(buf, end) : std::string("nan");
}

namespace {

std::string first8(const std::string& s) {
    return s.substr(0, 8);
}

// Cuts at the first space, so "A B C" gives "A" and "B C". A single word becomes the first name
// and the last name is emptied.
void split_name(const std::string& full, std::string& first, std::string& last) {
    std::string t = trim(full);
    auto sp = t.find(' ');
    if (sp == std::string::npos) {
        first = t;
        last.clear();
    } else {
        first = t.substr(0, sp);
        last = t.substr(sp + 1);
    }
}

// Compares exactly, in upper case; _merge_invoice raises the incoming status to upper case before
// asking.
bool is_final(const std::string& s) {
    return s == "PAID" || s == "FINALIZED" || s == "COMPLETE";
}

}  // namespace

// Hashes the fixed bytes and then the name with SHA-1 and shapes the first 16 bytes as a version 5
// UUID, so equal names give equal ids. Changing the bytes, or a prefix such as "item-seq:" at a
// caller, would give new ids to payloads already applied and store them a second time.
std::string name_uuid(const std::string& name) {
    // Fixed namespace of this program's derived ids.
    static const unsigned char ns[16] = {0x3c, 0x6e, 0x2a, 0x51, 0x8d, 0x0f, 0x4b, 0x6a,
                                         0x9e, 0x27, 0x55, 0x1c, 0xa4, 0x93, 0x70, 0xd2};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, ns, sizeof ns);
    EVP_DigestUpdate(ctx, name.data(), name.size());
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    // Puts the version 5 in the upper half of byte 6 and the variant bits 10 at the top of byte 8:
    // 0xab becomes 0x5b, and 0xff becomes 0xbf.
    md[6] = static_cast<unsigned char>((md[6] & 0x0f) | 0x50);
    md[8] = static_cast<unsigned char>((md[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xf];
    }
    return out;
}

// False means that the payload itself was refused. PartlyApplied counts as a database failure
// because some of its writes have already been made.
bool is_database_failure(const std::exception& e) {
    if (dynamic_cast<const PartlyApplied*>(&e)) return true;
    auto* s = dynamic_cast<const SQLite::Exception*>(&e);
    if (!s) return false;
    // The low byte is the primary code, so extended codes fall under their family: a unique
    // violation, 2067, gives 19, which is SQLITE_CONSTRAINT. The four cases listed can come from
    // the values or their sizes; others, such as a busy or full database, do not depend on one
    // payload.
    switch (s->getErrorCode() & 0xFF) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
            return false;
        default:
            return true;
    }
}

// Other entities give a null pointer, which a caller has to test before using it as text.
const char* merge_failure_prefix(const std::string& entity) {
    if (entity == "customer") return "[Sync] customer merge FAILED: ";
    if (entity == "invoice") return "[Sync] invoice merge FAILED: ";
    if (entity == "invoice_item") return "[Sync] invoice_item merge FAILED: ";
    return nullptr;
}

// ---- customers and vehicles --------------------------------------------

void _merge_customer(store::Db& db, const Payload& p) {
    // upsert_customer writes one statement whichever way it matches.
    store::SingleWrite g(db);
    std::string first = p.text("first_name");
    std::string last = p.text("last_name");
    std::string company = p.text("company_name");
    std::string full = trim(p.text("name"));
    // The combined name is split only when neither part was sent, so explicit parts are never
    // overwritten.
    if (!full.empty() && first.empty() && last.empty()) split_name(full, first, last);
    std::string cid = trim(p.text("customer_id"));
    // Nothing to match a nameless customer by: an id drawn from the event
    // makes a repeated application find the same row instead of a new one.
    if (cid.empty() && first.empty() && last.empty() && company.empty())
        cid = name_uuid("customer-event:" + p.dump());
    log_line("[Sync]   -> customer cid='" + cid + "' first='" + first + "' last='" + last +
             "' company='" + company + "'");
    store::CustomerFields c;
    c.first_name = first;
    c.last_name = last;
    c.company_name = company;
    c.phone = store::format_phone(p.text("phone"));
    c.email = p.text("email");
    c.address = p.text("address");
    c.city = p.text("city");
    c.state = p.text("state");
    c.zip = p.text("zip");
    std::string rid = store::upsert_customer(db, c, 1, cid);
    log_line("[Sync]   -> customer upsert result cid='" + rid + "'");
    g.commit();
}

// Without an id nothing is deleted. The inner blocks end the use of each cached statement before
// the next step and the commit.
void _delete_customer(store::Db& db, const Payload& p) {
    std::string cid = p.text("customer_id");
    if (cid.empty()) return;
    store::WriteGroup g(db);
    // Vehicles refer to the customer; they go first. Documents stay.
    {
        auto dv = db.cached("DELETE FROM vehicles WHERE customer_id = ?");
        dv->bind(1, cid);
        dv->exec();
    }
    {
        auto dc = db.cached("DELETE FROM customers WHERE customer_id = ?");
        dc->bind(1, cid);
        dc->exec();
    }
    g.commit();
}

void _merge_vehicle(store::Db& db, const Payload& p) {
    std::string cid = p.text("customer_id");
    if (cid.empty()) return;
    store::WriteGroup g(db);
    // The vehicle's values go in the order vin, plate, make, model, year; they are all text, so a
    // swap would go unnoticed by the compiler.
    store::upsert_vehicle(db, cid, p.text("vin"), p.text("plate"),
                          p.text("make"), p.text("model"), p.text("year"),
                          p.text("vehicle_id"));
    g.commit();
}

// ---- price list ----------------------------------------------------------

void _merge_service(store::Db& db, const Payload& p) {
    // The price list is one JSON object keyed by service name. The function reads it whole,
    // replaces or adds one entry and writes it back; a payload lacking either the id or the name
    // is ignored.
    std::string sid = p.text("service_id");
    std::string name = p.text("name");
    if (sid.empty() || name.empty()) return;
    std::int64_t price = 0, fee = 0;
    // The two amounts stand or fall together: a price of 4500 with a fee of "abc" stores 0 for
    // both, and the service is still listed.
    try {
        price = p.whole("default_price_cents");
        fee = p.whole("cert_fee_cents");
    } catch (const std::invalid_argument&) {
        price = fee = 0;
    }
    // Opened before the list is read, so that reading, changing and writing back fall within one
    // group.
    store::WriteGroup g(db);
    Json list = store::get_services(db);
    if (!list.is_object()) list = Json::object();
    Json entry = Json::object();
    // The payload counts cents and the list holds whole currency units: 4550 becomes 45.5.
    entry["price"] = static_cast<double>(price) / 100.0;
    entry["cert_fee"] = static_cast<double>(fee) / 100.0;
    entry["service_id"] = sid;
    list[name] = std::move(entry);
    store::set_services(db, list);
    g.commit();
}

// An entry goes when its id or its name matches, so one that carries no id can still be removed by
// name. The remaining entries are copied to a new object, which avoids erasing while iterating.
void _delete_service(store::Db& db, const Payload& p) {
    std::string sid = p.text("service_id");
    std::string name = p.text("name");
    if (sid.empty() && name.empty()) return;
    Json list = store::get_services(db);
    if (!list.is_object()) return;
    Json kept = Json::object();
    bool removed = false;
    for (auto it = list.begin(); it != list.end(); ++it) {
        bool id_match = false;
        if (!sid.empty() && it.value().is_object()) {
            auto s = it.value().find("service_id");
            // The type is tested first because get<std::string>() throws on a value that is not
            // text.
            id_match = s != it.value().end() && s->is_string() && s->get<std::string>() == sid;
        }
        if (id_match || (!name.empty() && it.key() == name)) {
            removed = true;
            continue;
        }
        kept[it.key()] = it.value();
    }
    // When nothing matched, the stored list is left unwritten.
    if (!removed) return;
    store::WriteGroup g(db);
    store::set_services(db, kept);
    g.commit();
}

// ---- documents -----------------------------------------------------------

void _delete_invoice(store::Db& db, const Payload& p) {
    // Removes the lines before the document they refer to by invoice_id, both in one write group.
    // An id that is not stored simply deletes no rows.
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
        // A database failure passes through unchanged. A refusal such as a constraint is rethrown
        // as PartlyApplied, which is_database_failure answers with true, so the caller cannot
        // mistake it for an event to drop alone.
        if (is_database_failure(e)) throw;
        throw PartlyApplied(e.what());
    }
}

}  // namespace

// Takes one of three ways: a document made here (from_mobile 0) gets only its number, synced flag
// and a final status; another stored one is overwritten; an unknown one is inserted with
// from_mobile 1. Without an id the result is empty.
std::optional<DocumentFacts> _merge_invoice(store::Db& db, const Payload& p) {
    std::string id = p.text("invoice_id");
    if (id.empty()) return std::nullopt;
    store::SingleWrite g(db);

    struct Local {
        int from_mobile = 0, synced = 0;
        std::string status;
        std::int64_t number = 0;
        std::string plate, vin, year, make, model;
    };
    std::optional<Local> local;
    {
        auto q = db.cached(
            "SELECT from_mobile, synced, status, invoice_number, plate, vin, year,"
            " make, model FROM invoices WHERE invoice_id = ?");
        // bindNoCopy keeps a pointer to the text, so the string must stay unchanged while the
        // statement is in use. That holds for the other bindNoCopy calls here too.
        q->bindNoCopy(1, id);
        if (q->executeStep()) {
            Local& l = local.emplace();
            l.from_mobile = q->getColumn(0).getInt();
            l.synced = q->getColumn(1).getInt();
            l.status = q->getColumn(2).getString();
            // A null number is read as 0, the same value that stands for a missing number in the
            // payload.
            l.number = q->getColumn(3).isNull() ? 0 : q->getColumn(3).getInt64();
            l.plate = q->getColumn(4).getString();
            l.vin = q->getColumn(5).getString();
            l.year = q->getColumn(6).getString();
            l.make = q->getColumn(7).getString();
            l.model = q->getColumn(8).getString();
        }
    }
    // Throws on a value that is not a whole number. As nothing has been written yet, the payload
    // then fails without leaving a trace.
    const std::int64_t incoming = p.whole("invoice_number");
    std::string existing = "None";
    if (local)
        existing = "(from_mobile=" + std::to_string(local->from_mobile) +
                   ", synced=" + std::to_string(local->synced) + ", status='" + local->status +
                   "', invoice_number=" + std::to_string(local->number) + ")";
    log_line("[Merge] invoice=" + first8(id) + " incoming_num=" + std::to_string(incoming) +
             " existing=" + existing);

    if (local && local->from_mobile == 0) {
        // Made here: only the number, the confirmation and a final status.
        log_line("[Merge] -> desktop invoice, updating num " + std::to_string(local->number) +
                 " -> " + std::to_string(incoming));
        const std::string status = store::to_upper(p.text("status"));
        const std::string method = p.text("payment_method");
        bool written = false;
        // An incoming 0 never replaces a number. With 0 stored and 1042 incoming, the number and
        // the flag are written together; with equal numbers only an unset flag is.
        if (incoming != 0 && incoming != local->number) {
            auto u = db.cached(
                "UPDATE invoices SET invoice_number = ?, synced = 1"
                " WHERE invoice_id = ?");
            u->bind(1, static_cast<std::int64_t>(incoming));
            u->bindNoCopy(2, id);
            u->exec();
            written = true;
            log_line("[Merge] -> updated invoice_number to " + std::to_string(incoming));
        } else if (local->synced == 0) {
            auto u = db.cached("UPDATE invoices SET synced = 1 WHERE invoice_id = ?");
            u->bindNoCopy(1, id);
            u->exec();
            written = true;
        }
        // The status moves to final once: DRAFT can become PAID, but a stored PAID is not replaced
        // by an incoming FINALIZED or DRAFT.
        if (is_final(status) && !is_final(local->status)) {
            auto set_final = [&] {
                auto u = db.cached(
                    "UPDATE invoices SET status = ?, payment_method = ?, synced = 1"
                    " WHERE invoice_id = ?");
                u->bindNoCopy(1, status);
                u->bindNoCopy(2, method);
                u->bindNoCopy(3, id);
                u->exec();
            };
            // If the number or flag was not written above, this is the first write, and a refusal
            // may still be treated as concerning this payload alone.
            if (written)
                after_first_write(set_final);
            else
                set_final();
        }
        g.commit();
        // The vehicle fields can stay empty, because the item rule stops at `made_here` before it
        // looks at them.
        return DocumentFacts{true, {}, {}, {}, {}, {}};
    }

    // Everything the event holds is read before the first write.
    std::string first = p.text("first_name");
    std::string last = p.text("last_name");
    std::string company = p.text("company_name");
    std::string display = p.text("customer_name");
    // The display name and its parts fill each other in. Joining them leaves a stray space when
    // one is missing, which trim removes; the next line splits the other way.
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
            // The id is drawn now because the document row has to name its customer before that
            // customer is stored.
            cid = store::new_uuid();
            new_by_name = true;
        }
    }

    std::string status = store::to_upper(p.text("status"));
    if (status.empty()) status = "DRAFT";
    // Derived from the status, so the flag and the status cannot disagree in the row.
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
    // The last read that can throw for a malformed number; it has to stay ahead of the first
    // write.
    const std::int64_t amount = p.whole("amount_cents");
    const std::string date = p.text("invoice_date");
    const std::string method = p.text("payment_method");
    const std::string notes = p.text("notes");
    // The order must match the columns from customer_id to model in both statements below, since
    // the values are bound by position.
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
        // `k` runs through the 20 placeholders in column order; from_mobile and synced are literal
        // 1 in the statement. A new column needs its bind at the same place.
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
            " status=?, notes=?, is_estimate=?, from_mobile=1, updated_at=?,"
            " synced=1 WHERE invoice_id=?");
        // The id comes last here, as it stands in the WHERE clause. created_at is not in the list
        // and keeps its first value.
        int k = 1;
        up->bind(k++, static_cast<std::int64_t>(incoming));
        for (const std::string* v : texts) up->bindNoCopy(k++, *v);
        up->bind(k++, static_cast<std::int64_t>(amount));
        up->bindNoCopy(k++, method);
        up->bindNoCopy(k++, status);
        up->bindNoCopy(k++, notes);
        up->bind(k++, is_estimate);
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
        // A vehicle needs a plate or a vin to be recorded. This follows the customer's write
        // because vehicles refer to the customer.
        if (!plate.empty() || !vin.empty())
            store::upsert_vehicle(db, cid, vin, plate, make, model, year);
    });
    g.commit();
    // These are the values as stored, including those kept from the local row, so lines applied
    // afterwards can inherit them.
    return DocumentFacts{false, std::move(vin), std::move(plate), std::move(year), std::move(make),
                         std::move(model)};
}

// ---- items -----------------------------------------------------------------

void _merge_invoice_item(store::Db& db, const Payload& p, std::int64_t seq,
                         const KnownDocuments* known) {
    // Stores one line, worked out in order: its document, price, vehicle and id. `known` may be
    // null or lack the document; the facts are then read from the database.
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
        // A missing, unreadable or zero quantity counts as 1, so it cannot wipe out the price.
        qty = (q && *q != 0) ? *q : 1;
    }

    std::optional<double> cents;
    double price = 0;
    // An amount in cents takes precedence over a decimal one. Presence decides, not readability: a
    // cents member that is not a number gives 0 and `price` is not consulted.
    const char* cents_key = p.has("unit_price_cents") ? "unit_price_cents"
                            : p.has("price_cents")    ? "price_cents"
                                                             : nullptr;
    if (cents_key) {
        cents = p.number(cents_key).value_or(0.0);
        // The line holds the total, not the unit price: 2500 cents with a quantity of 2 gives
        // 50.0.
        price = *cents / 100.0 * qty;
    } else {
        const char* dk = p.has("price")        ? "price"
                         : p.has("unit_price") ? "unit_price"
                                                      : nullptr;
        if (dk) price = p.number(dk).value_or(0.0);
    }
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
    // Declared outside the block because `doc_facts` may point into it until the vehicle is
    // settled.
    std::optional<DocumentFacts> read;
    if (!doc_facts) {
        auto q = db.cached(
            "SELECT from_mobile, vin, plate, year, make, model FROM invoices"
            " WHERE invoice_id = ?");
        q->bindNoCopy(1, doc);
        // When no document is stored under this id, `doc_facts` stays null and the line is stored
        // with just the vehicle values it brought.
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
        if (doc_facts->made_here) {
            log_line("[Item] SKIP — document made here: invoice=" + first8(doc) +
                     " item_id=" + (given_id.empty() ? std::string("NONE") : first8(given_id)));
            return;
        }
        // All or nothing: one value of its own, say a plate, keeps the line from inheriting the
        // others, so two vehicles are never mixed.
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
    if (p.has("discount")) discount = p.number("discount").value_or(0.0);

    // An item without an id gets one derived from its event, so applying the
    // same event again (every start pulls from zero) finds the same line.
    std::string item_id = given_id;
    // A positive sequence number tells apart two events with the same content. Without one the
    // whole payload is the source, so identical payloads share an id and end up as one line.
    if (item_id.empty())
        item_id = seq > 0 ? name_uuid("item-seq:" + std::to_string(seq) + ":" + doc)
                          : name_uuid("item-payload:" + doc + ":" + p.dump());

    // Same order as the first ten columns of the statement; discount, price and the item id
    // follow.
    const std::string* const texts[] = {&doc,  &vin,   &plate,   &odometer, &year,
                                        &make, &model, &service, &result,   &cert};
    // One statement for both cases: the conflict target is the partial unique
    // index, so an existing line keeps its row and a new one is inserted.
    store::SingleWrite g(db);
    {
        // Inserts or updates by remote_item_id. The last condition looks at the document the
        // existing line belongs to now: from_mobile 0 blocks the update, while a document that is
        // not stored counts as 1 and lets it through.
        auto up = db.cached(
            "INSERT INTO invoice_lines (invoice_id, vin, plate, odometer, year, make, model,"
            " service, result, cert, discount, price, remote_item_id)"
            " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)"
            " ON CONFLICT(remote_item_id) WHERE remote_item_id <> '' DO UPDATE SET"
            " invoice_id=excluded.invoice_id, vin=excluded.vin, plate=excluded.plate,"
            " odometer=excluded.odometer, year=excluded.year, make=excluded.make,"
            " model=excluded.model, service=excluded.service, result=excluded.result,"
            " cert=excluded.cert, discount=excluded.discount, price=excluded.price"
            // Nor is a line of a document made here moved away by its id.
            " WHERE IFNULL((SELECT from_mobile FROM invoices"
            " WHERE invoices.invoice_id = invoice_lines.invoice_id), 1) <> 0");
        int k = 1;
        for (const std::string* v : texts) up->bindNoCopy(k++, *v);
        up->bind(k++, discount);
        up->bind(k++, price);
        up->bindNoCopy(k++, item_id);
        // Zero changed rows means that the line exists and the condition held the update back; an
        // insert or an update counts one.
        if (up->exec() == 0)
            log_line("[Item] SKIP — line of a document made here: item_id=" + first8(item_id));
    }
    g.commit();
}

}  // namespace velmora::sync
