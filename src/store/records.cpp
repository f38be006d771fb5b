/*
 * Matches customers and vehicles to stored rows and writes them. A customer is found by id or by a
 * name key, a vehicle by id or else by plate and then VIN; a match is overwritten, otherwise a row
 * is inserted under the given id or a new one. The keeping-stored variants first fill blank inputs
 * from the matched row, then use the same writers. An empty string stands for both "no id given"
 * and "not found", so empty keys and values are turned away before a search.
 */
#include "store/records.h"

#include <cctype>

namespace velmora::store {

// The cast matters: isspace is undefined for negative values, which bytes of UTF-8 text can be
// where char is signed. For all-blank text b runs up to e and the result is empty.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Works byte by byte, so multi-byte letters pass through unchanged. The customer lookup compares
// this result with SQL UPPER(), so both have to fold the same letters.
std::string to_upper(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

std::string to_lower(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// The person wins over the company: "Jane", "Roe", "Acme" gives "JANE ROE", and with both names
// blank it gives "ACME". A lone first name loses the joining space through trim. The company is
// not trimmed, as in the UPPER(company_name) expression it is compared with.
std::string customer_name_key(const std::string& first, const std::string& last,
                              const std::string& company) {
    std::string person = to_upper(trim(first + " " + last));
    if (!person.empty()) return person;
    return to_upper(company);
}

namespace {

// One key is tested against both expressions, so a person's key also matches a row whose company
// has the same text. Among several matches the lowest rowid wins, which keeps the choice stable.
// An empty key is refused because it would match rows with an empty company. SQLite uses an
// expression index only when the query spells the expression as the index does, so change the two
// together.
std::string find_customer_by_key(Db& db, const std::string& key) {
    if (key.empty()) return {};
    // Both sides are indexed expressions (idx_customers_person_key,
    // idx_customers_company_key).
    auto q = db.cached(
        "SELECT customer_id FROM customers "
        "WHERE UPPER(TRIM(first_name || ' ' || last_name)) = ?1 "
        "OR UPPER(company_name) = ?1 ORDER BY rowid LIMIT 1");
    q->bind(1, key);
    if (q->executeStep()) return q->getColumn(0).getString();
    return {};
}

// Every writer below issues a single write statement, so it is atomic on its
// own and joins an open WriteGroup when there is one.
void insert_customer(Db& db, const std::string& id, const CustomerFields& c, int synced) {
    std::string now = now_iso();
    // OR IGNORE leaves a row that already has this id as it is, instead of failing.
    auto ins = db.cached(
        "INSERT OR IGNORE INTO customers (customer_id, first_name, last_name, "
        "company_name, phone, email, address, city, state, zip, created_at, "
        "updated_at, synced) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    const std::string* vals[] = {&c.first_name, &c.last_name, &c.company_name, &c.phone, &c.email,
                                 &c.address,    &c.city,      &c.state,        &c.zip};
    // k runs through 13 placeholders: the id, nine fields, the same time for created_at and
    // updated_at, then synced. The order of vals must follow the column list.
    int k = 1;
    ins->bind(k++, id);
    for (const std::string* v : vals) ins->bind(k++, *v);
    ins->bind(k++, now);
    ins->bind(k++, now);
    ins->bind(k++, synced);
    ins->exec();
}

}  // namespace

// An empty optional tells a missing row apart from a customer whose fields are all blank.
std::optional<CustomerFields> load_customer_fields(Db& db, const std::string& customer_id) {
    auto q = db.cached(
        "SELECT first_name, last_name, company_name, phone, email, address, city, state, zip"
        " FROM customers WHERE customer_id = ?");
    q->bind(1, customer_id);
    if (!q->executeStep()) return std::nullopt;
    CustomerFields c;
    c.first_name = q->getColumn(0).getString();
    c.last_name = q->getColumn(1).getString();
    c.company_name = q->getColumn(2).getString();
    c.phone = q->getColumn(3).getString();
    c.email = q->getColumn(4).getString();
    c.address = q->getColumn(5).getString();
    c.city = q->getColumn(6).getString();
    c.state = q->getColumn(7).getString();
    c.zip = q->getColumn(8).getString();
    return c;
}

std::string find_customer_id(Db& db, const std::string& first, const std::string& last,
                             const std::string& company) {
    return find_customer_by_key(db, customer_name_key(first, last, company));
}

// A match is returned without touching its row. A new row gets just the three names, with synced 0
// and the other fields empty.
std::string get_or_create_customer_id(Db& db, const std::string& first, const std::string& last,
                                      const std::string& company) {
    std::string id = find_customer_id(db, first, last, company);
    if (!id.empty()) return id;
    id = new_uuid();
    CustomerFields c;
    c.first_name = first;
    c.last_name = last;
    c.company_name = company;
    insert_customer(db, id, c, 0);
    return id;
}

// With an id given the name key is not consulted, so a renamed customer keeps its row. Fields are
// written as they come, blanks included, so an empty phone clears the stored one;
// upsert_customer_keeping_stored is the variant that avoids this.
std::string upsert_customer(Db& db, const CustomerFields& c, int synced,
                            const std::string& customer_id) {
    std::string id = customer_id;
    if (id.empty()) {
        id = find_customer_by_key(db, customer_name_key(c.first_name, c.last_name, c.company_name));
        if (id.empty()) {
            // Same end state as making the row by name and then overwriting
            // it, in one write.
            id = new_uuid();
            insert_customer(db, id, c, synced);
            return id;
        }
    }
    // One statement whether or not the row is there: a pull writes
    // thousands of customers, most of them new.
    const std::string now = now_iso();
    // created_at is bound for the insert but left out of the update list, so an existing customer
    // keeps its first creation time while updated_at moves on.
    auto up = db.cached(
        "INSERT INTO customers (customer_id, first_name, last_name, company_name, phone, email,"
        " address, city, state, zip, created_at, updated_at, synced)"
        " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)"
        " ON CONFLICT(customer_id) DO UPDATE SET first_name=excluded.first_name,"
        " last_name=excluded.last_name, company_name=excluded.company_name,"
        " phone=excluded.phone, email=excluded.email, address=excluded.address,"
        " city=excluded.city, state=excluded.state, zip=excluded.zip,"
        " updated_at=excluded.updated_at, synced=excluded.synced");
    const std::string* vals[] = {&id,      &c.first_name, &c.last_name, &c.company_name,
                                 &c.phone, &c.email,      &c.address,   &c.city,
                                 &c.state, &c.zip,        &now,         &now};
    int i = 1;
    // bindNoCopy passes SQLite pointers to the strings themselves, so id, now and the fields of c
    // must stay alive and unchanged until exec() has run. These are placeholders 1 to 12; synced
    // is the 13th.
    for (const std::string* v : vals) up->bindNoCopy(i++, *v);
    up->bind(i++, synced);
    up->exec();
    return id;
}

namespace {

// Replaces customer_id along with the rest, so a car found by its plate moves to the customer now
// given.
void overwrite_vehicle(Db& db, const std::string& vehicle_id, const std::string& customer_id,
                       const std::string& vin, const std::string& plate, const std::string& make,
                       const std::string& model, const std::string& year) {
    auto up = db.cached(
        "UPDATE vehicles SET customer_id=?, vin=?, plate=?, make=?, model=?, "
        "year=?, updated_at=? WHERE vehicle_id=?");
    up->bind(1, customer_id);
    up->bind(2, vin);
    up->bind(3, plate);
    up->bind(4, make);
    up->bind(5, model);
    up->bind(6, year);
    up->bind(7, now_iso());
    up->bind(8, vehicle_id);
    up->exec();
}

void insert_vehicle(Db& db, const std::string& vehicle_id, const std::string& customer_id,
                    const std::string& vin, const std::string& plate, const std::string& make,
                    const std::string& model, const std::string& year) {
    auto ins = db.cached(
        "INSERT OR IGNORE INTO vehicles (vehicle_id, customer_id, vin, plate, "
        "make, model, year, updated_at) VALUES (?,?,?,?,?,?,?,?)");
    ins->bind(1, vehicle_id);
    ins->bind(2, customer_id);
    ins->bind(3, vin);
    ins->bind(4, plate);
    ins->bind(5, make);
    ins->bind(6, model);
    ins->bind(7, year);
    ins->bind(8, now_iso());
    ins->exec();
}

// A column name cannot be a bound parameter, hence the joined SQL text. An empty value finds
// nothing; otherwise a car entered without a plate would match another one stored with an empty
// plate. The value is compared as given, with no trimming or case change here.
std::string find_vehicle_by(Db& db, const char* column, const std::string& value) {
    if (value.empty()) return {};
    // column is one of two constants below, never data.
    auto q = db.cached(std::string("SELECT vehicle_id FROM vehicles WHERE ") + column +
                       " = ? ORDER BY rowid LIMIT 1");
    q->bind(1, value);
    if (q->executeStep()) return q->getColumn(0).getString();
    return {};
}

}  // namespace

// A given id settles which row is written: plate and VIN are not searched, and if the row is
// absent it is created under that very id.
std::string upsert_vehicle(Db& db, const std::string& customer_id, const std::string& vin,
                           const std::string& plate, const std::string& make,
                           const std::string& model, const std::string& year,
                           const std::string& vehicle_id) {
    std::string id = vehicle_id;
    if (!id.empty()) {
        auto q = db.cached("SELECT 1 FROM vehicles WHERE vehicle_id = ?");
        q->bind(1, id);
        if (q->executeStep()) {
            // The answer is known, so the SELECT is reset to end its read before the same table is
            // updated.
            q->reset();
            overwrite_vehicle(db, id, customer_id, vin, plate, make, model, year);
        } else {
            insert_vehicle(db, id, customer_id, vin, plate, make, model, year);
        }
    } else {
        // When the plate names one vehicle and the VIN another, the plate
        // wins: it is what the clerk reads off the car and types first.
        id = find_vehicle_by(db, "plate", plate);
        // The VIN is tried when the plate found nothing. If the plate matches row A and the VIN
        // row B, A is the row overwritten and B is not touched.
        if (id.empty()) id = find_vehicle_by(db, "vin", vin);
        if (!id.empty()) {
            overwrite_vehicle(db, id, customer_id, vin, plate, make, model, year);
        } else {
            id = new_uuid();
            insert_vehicle(db, id, customer_id, vin, plate, make, model, year);
        }
    }
    return id;
}

namespace {

// Blank is judged after trimming, so "  " gives way to the stored text, while a value with content
// is kept exactly as given, outer spaces included.
void keep_stored(std::string& given, const std::string& stored) {
    if (trim(given).empty()) given = stored;
}

}  // namespace

// The row is looked up before c is filled, since filling can change the key. Given just the
// company "Acme", the key is "ACME"; if the matched row also holds Jane Roe, c then yields "JANE
// ROE", which could name another row. Passing the found id to the final upsert avoids that second
// search.
std::string upsert_customer_keeping_stored(Db& db, CustomerFields& c) {
    const std::string id =
        find_customer_by_key(db, customer_name_key(c.first_name, c.last_name, c.company_name));
    if (id.empty()) return upsert_customer(db, c);
    {
        // The inner block lets go of the read statement before the write below.
        auto q = db.cached(
            "SELECT first_name, last_name, company_name, phone, email, address, city, state, zip "
            "FROM customers WHERE customer_id=?");
        q->bind(1, id);
        if (q->executeStep()) {
            std::string* vals[] = {&c.first_name, &c.last_name, &c.company_name, &c.phone, &c.email,
                                   &c.address,    &c.city,      &c.state,        &c.zip};
            int i = 0;
            for (std::string* v : vals) keep_stored(*v, q->getColumn(i++).getString());
        }
    }
    return upsert_customer(db, c, 0, id);
}

// Finds the row in the same order as upsert_vehicle, plate first. A known plate with an empty VIN
// keeps the stored VIN, but customer_id is not merged: the given one replaces the stored one.
// Unlike the customer variant, the merged values are not handed back to the caller.
std::string upsert_vehicle_keeping_stored(Db& db, const std::string& customer_id,
                                          const std::string& vin, const std::string& plate,
                                          const std::string& make, const std::string& model,
                                          const std::string& year) {
    std::string id = find_vehicle_by(db, "plate", plate);
    if (id.empty()) id = find_vehicle_by(db, "vin", vin);
    if (id.empty()) return upsert_vehicle(db, customer_id, vin, plate, make, model, year);
    std::string v = vin, p = plate, mk = make, md = model, y = year;
    {
        auto q = db.cached("SELECT vin, plate, make, model, year FROM vehicles WHERE vehicle_id=?");
        q->bind(1, id);
        if (q->executeStep()) {
            std::string* vals[] = {&v, &p, &mk, &md, &y};
            int i = 0;
            for (std::string* x : vals) keep_stored(*x, q->getColumn(i++).getString());
        }
    }
    overwrite_vehicle(db, id, customer_id, v, p, mk, md, y);
    return id;
}

int get_next_invoice_number(Db&) {
    return 0;
}

// The company comes first here, whereas customer_name_key prefers the person: Jane Roe of Acme is
// shown as "Acme" but matched as "JANE ROE". The fixed last word means the result is never empty.
std::string display_customer_name(const std::string& first, const std::string& last,
                                  const std::string& company, const std::string& customer_name) {
    std::string person = trim(first + " " + last);
    for (const std::string& candidate : {trim(company), person, trim(customer_name)}) {
        if (!candidate.empty()) return candidate;
    }
    return "Customer";
}

// Keeps the digits and drops a leading 1 from eleven: "1 (555) 010-0142" becomes "555-010-0142".
// Any other count returns the text as typed, so extensions and foreign numbers are not cut. No
// value gives empty text.
std::string format_phone(const std::optional<std::string>& raw) {
    if (!raw) return "";
    std::string digits;
    for (char ch : *raw)
        if (ch >= '0' && ch <= '9') digits += ch;
    if (digits.size() == 11 && digits[0] == '1')
        digits.erase(0, 1);
    else if (digits.size() != 10)
        return *raw;
    return digits.substr(0, 3) + "-" + digits.substr(3, 3) + "-" + digits.substr(6, 4);
}

}  // namespace velmora::store
