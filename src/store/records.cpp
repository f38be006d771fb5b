#include "store/records.h"

#include <cctype>

namespace velmora::store {

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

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

std::string customer_name_key(const std::string& first, const std::string& last,
                              const std::string& company) {
    std::string person = to_upper(trim(first + " " + last));
    if (!person.empty()) return person;
    return to_upper(company);
}

std::string get_or_create_customer_id(Db& db, const std::string& first, const std::string& last,
                                      const std::string& company) {
    std::string key = customer_name_key(first, last, company);
    if (!key.empty()) {
        // Both sides are indexed expressions (idx_customers_person_key,
        // idx_customers_company_key); SQLite's TRIM only strips blanks,
        // which is what the stored names can carry.
        SQLite::Statement q(db,
                            "SELECT customer_id FROM customers "
                            "WHERE UPPER(TRIM(first_name || ' ' || last_name)) = ?1 "
                            "OR UPPER(company_name) = ?1 ORDER BY rowid LIMIT 1");
        q.bind(1, key);
        if (q.executeStep()) return q.getColumn(0).getString();
    }
    WriteGroup g(db);
    std::string id = new_uuid();
    std::string now = now_iso();
    SQLite::Statement ins(db,
                          "INSERT INTO customers (customer_id, first_name, last_name, company_name, "
                          "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)");
    ins.bind(1, id);
    ins.bind(2, first);
    ins.bind(3, last);
    ins.bind(4, company);
    ins.bind(5, now);
    ins.bind(6, now);
    ins.exec();
    g.commit();
    return id;
}

std::string upsert_customer(Db& db, const CustomerFields& c, int synced,
                            const std::string& customer_id) {
    WriteGroup g(db);
    std::string id = customer_id;
    if (id.empty()) id = get_or_create_customer_id(db, c.first_name, c.last_name, c.company_name);
    std::string now = now_iso();
    SQLite::Statement up(db,
                         "UPDATE customers SET first_name=?, last_name=?, company_name=?, phone=?, "
                         "email=?, address=?, city=?, state=?, zip=?, updated_at=?, synced=? "
                         "WHERE customer_id=?");
    const std::string* vals[] = {&c.first_name, &c.last_name, &c.company_name, &c.phone, &c.email,
                                 &c.address,    &c.city,      &c.state,        &c.zip};
    int i = 1;
    for (const std::string* v : vals) up.bind(i++, *v);
    up.bind(i++, now);
    up.bind(i++, synced);
    up.bind(i++, id);
    if (up.exec() == 0) {
        SQLite::Statement ins(db,
                              "INSERT OR IGNORE INTO customers (customer_id, first_name, last_name, "
                              "company_name, phone, email, address, city, state, zip, created_at, "
                              "updated_at, synced) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
        int k = 1;
        ins.bind(k++, id);
        for (const std::string* v : vals) ins.bind(k++, *v);
        ins.bind(k++, now);
        ins.bind(k++, now);
        ins.bind(k++, synced);
        ins.exec();
    }
    g.commit();
    return id;
}

namespace {

void overwrite_vehicle(Db& db, const std::string& vehicle_id, const std::string& customer_id,
                       const std::string& vin, const std::string& plate, const std::string& make,
                       const std::string& model, const std::string& year) {
    SQLite::Statement up(db,
                         "UPDATE vehicles SET customer_id=?, vin=?, plate=?, make=?, model=?, "
                         "year=?, updated_at=? WHERE vehicle_id=?");
    up.bind(1, customer_id);
    up.bind(2, vin);
    up.bind(3, plate);
    up.bind(4, make);
    up.bind(5, model);
    up.bind(6, year);
    up.bind(7, now_iso());
    up.bind(8, vehicle_id);
    up.exec();
}

void insert_vehicle(Db& db, const std::string& vehicle_id, const std::string& customer_id,
                    const std::string& vin, const std::string& plate, const std::string& make,
                    const std::string& model, const std::string& year) {
    SQLite::Statement ins(db,
                          "INSERT OR IGNORE INTO vehicles (vehicle_id, customer_id, vin, plate, "
                          "make, model, year, updated_at) VALUES (?,?,?,?,?,?,?,?)");
    ins.bind(1, vehicle_id);
    ins.bind(2, customer_id);
    ins.bind(3, vin);
    ins.bind(4, plate);
    ins.bind(5, make);
    ins.bind(6, model);
    ins.bind(7, year);
    ins.bind(8, now_iso());
    ins.exec();
}

std::string find_vehicle_by(Db& db, const char* column, const std::string& value) {
    if (value.empty()) return {};
    // column is one of two constants below, never data.
    SQLite::Statement q(db, std::string("SELECT vehicle_id FROM vehicles WHERE ") + column +
                                " = ? ORDER BY rowid LIMIT 1");
    q.bind(1, value);
    if (q.executeStep()) return q.getColumn(0).getString();
    return {};
}

}  // namespace

std::string upsert_vehicle(Db& db, const std::string& customer_id, const std::string& vin,
                           const std::string& plate, const std::string& make,
                           const std::string& model, const std::string& year,
                           const std::string& vehicle_id) {
    WriteGroup g(db);
    std::string id = vehicle_id;
    if (!id.empty()) {
        SQLite::Statement q(db, "SELECT 1 FROM vehicles WHERE vehicle_id = ?");
        q.bind(1, id);
        if (q.executeStep()) {
            q.reset();
            overwrite_vehicle(db, id, customer_id, vin, plate, make, model, year);
        } else {
            insert_vehicle(db, id, customer_id, vin, plate, make, model, year);
        }
    } else {
        // When the plate names one vehicle and the VIN another, the plate
        // wins: it is what the clerk reads off the car and types first.
        id = find_vehicle_by(db, "plate", plate);
        if (id.empty()) id = find_vehicle_by(db, "vin", vin);
        if (!id.empty()) {
            overwrite_vehicle(db, id, customer_id, vin, plate, make, model, year);
        } else {
            id = new_uuid();
            insert_vehicle(db, id, customer_id, vin, plate, make, model, year);
        }
    }
    g.commit();
    return id;
}

int get_next_invoice_number(Db&) { return 0; }

std::string display_customer_name(const std::string& first, const std::string& last,
                                  const std::string& company, const std::string& customer_name) {
    std::string person = trim(first + " " + last);
    for (const std::string& candidate : {trim(company), person, trim(customer_name)}) {
        if (!candidate.empty()) return candidate;
    }
    return "Customer";
}

std::string format_phone(const std::optional<std::string>& raw) {
    if (!raw) return "";
    std::string digits;
    for (char ch : *raw)
        if (ch >= '0' && ch <= '9') digits += ch;
    if (digits.size() == 11 && digits[0] == '1') digits.erase(0, 1);
    else if (digits.size() != 10) return *raw;
    return digits.substr(0, 3) + "-" + digits.substr(3, 3) + "-" + digits.substr(6, 4);
}

}  // namespace velmora::store
