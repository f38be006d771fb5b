#pragma once
// The shop's settings records with their defaults.
#include <nlohmann/json.hpp>
#include <string>

#include "store/db.h"

namespace velmora::store {

using Json = nlohmann::ordered_json;

// First line of the default invoice notice.
extern const char* const kNoticeFirstLine;

Json default_business();  // fresh copy of DEFAULT_BUSINESS (address lines and phone from the
                          // deployment)
Json default_services();  // DEFAULT_SERVICES, in display order
Json default_printer();   // DEFAULT_PRINTER
std::string default_notice();

// Never fail: absent, empty or damaged text gives the defaults.
Json get_business_settings(Db& db);
Json get_services(Db& db);
Json get_printer_setting(Db& db);

// Whole-record writers (JSON text through set_setting).
void set_business_settings(Db& db, const Json& rec);
void set_services(Db& db, const Json& rec);
void set_printer_setting(Db& db, const Json& rec);

// Number member of a record, `def` when absent or not a number.
double json_number(const Json& j, const char* key, double def);
std::string json_text(const Json& j, const char* key, const std::string& def = "");

}  // namespace velmora::store
