#pragma once
// Customers and vehicles: matching keys, writers and the shared text rules.
#include <optional>
#include <string>

#include "store/db.h"

namespace velmora::store {

struct CustomerFields {
    std::string first_name, last_name, company_name;
    std::string phone, email, address, city, state, zip;
};

// Customer name key: "FIRST LAST" trimmed and upper-cased, else the company
// upper-cased.
std::string customer_name_key(const std::string& first, const std::string& last,
                              const std::string& company);

// The stored row's fields, none when no customer has that id.
std::optional<CustomerFields> load_customer_fields(Db& db, const std::string& customer_id);

// The id of the customer get_or_create_customer_id would match, empty when
// none.
std::string find_customer_id(Db& db, const std::string& first, const std::string& last,
                             const std::string& company);
std::string get_or_create_customer_id(Db& db, const std::string& first, const std::string& last,
                                      const std::string& company);

std::string upsert_customer(Db& db, const CustomerFields& c, int synced = 0,
                            const std::string& customer_id = "");

std::string upsert_vehicle(Db& db, const std::string& customer_id, const std::string& vin,
                           const std::string& plate, const std::string& make,
                           const std::string& model, const std::string& year,
                           const std::string& vehicle_id = "");

// The writes of a document save: like the two above without an id, except
// that a blank given value keeps what the matched row stores. `c` comes back
// with the values the row now holds.
std::string upsert_customer_keeping_stored(Db& db, CustomerFields& c);
std::string upsert_vehicle_keeping_stored(Db& db, const std::string& customer_id,
                                          const std::string& vin, const std::string& plate,
                                          const std::string& make, const std::string& model,
                                          const std::string& year);

// Always 0: numbers come from the cloud service only.
int get_next_invoice_number(Db& db);

std::string display_customer_name(const std::string& first = "", const std::string& last = "",
                                  const std::string& company = "",
                                  const std::string& customer_name = "");

std::string format_phone(const std::optional<std::string>& raw);
inline std::string format_phone(const std::string& raw) {
    return format_phone(std::optional<std::string>(raw));
}
inline std::string format_phone(const char* raw) {
    return raw ? format_phone(std::string(raw)) : format_phone(std::optional<std::string>());
}

// Text helpers shared by the store's users.
std::string trim(const std::string& s);
std::string to_upper(const std::string& s);  // ASCII letters only
std::string to_lower(const std::string& s);

}  // namespace velmora::store
