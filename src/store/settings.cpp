/*
 * Supplies the default settings records and stores the shop's own as JSON text, one setting for
 * each record. A getter parses the stored text and falls back to the defaults when the result is
 * not an object. Business and printer records are completed from the defaults key by key, while
 * services are taken whole. Two readers at the end pull single values out of such records, with a
 * fallback.
 */
#include "store/settings.h"

#include "platform/deployment.h"
#include "platform/json_read.h"

namespace velmora::store {

const char* const kNoticeFirstLine =
    "Tire pressure check waived because I will have my tire pressure checked within the next 7 "
    "days (please initial) ___________";

// The {business_name} marks are returned as they stand, not replaced here.
std::string default_notice() {
    return std::string(kNoticeFirstLine) +
           "\n\n"
           "I hereby authorize {business_name} to perform the services indicated above and "
           "agree to the following terms:\n"
           "1- I have removed all valuables from my vehicle; {business_name} is not responsible "
           "for lost or stolen property.\n"
           "2- I assume all risks of the staff operating my vehicle, including adjusting seats "
           "and windows, applying the emergency brake, opening and closing the hood, and "
           "starting and driving it, and of any damage that results, except for gross "
           "negligence or wilful misconduct of the person operating it.\n"
           "3- I have informed {business_name} before the services of any pre-existing "
           "conditions or faults of my vehicle that may lead to damage during the test.\n"
           "4- I will inspect my vehicle on the premises after the services; any problem that "
           "such an inspection would show is waived if not reported before I leave.";
}

Json default_business() {
    const auto& d = platform::deployment();
    Json b = Json::object();
    b["name"] = "VELMORA SMOG";
    b["address_line1"] = d.business_address1;
    b["address_line2"] = d.business_address2;
    b["phone"] = d.business_phone;
    b["email"] = "";
    b["ard"] = "";
    b["card_fee"] = 5.0;
    b["logo_path"] = "";
    b["invoice_notice"] = default_notice();
    return b;
}

Json default_services() {
    Json s = Json::object();
    s["Smog Test"] = {{"price", 51.75}, {"cert_fee", 8.25}};
    s["Clean Truck OBDII"] = {{"price", 120.0}, {"cert_fee", 0.0}};
    s["Clean Truck Opacity"] = {{"price", 180.0}, {"cert_fee", 0.0}};
    return s;
}

Json default_printer() {
    Json p = Json::object();
    p["mode"] = "pdf";
    p["printer_name"] = "";
    p["copies"] = 1;
    p["auto_print"] = false;
    return p;
}

namespace {

// Empty text gives a null value and a failed parse a discarded one. Neither is an object, so the
// callers' is_object() test covers both.
Json parse_or_discard(const std::string& text) {
    if (text.empty()) return Json();
    return platform::parse_json_bounded(text);  // discarded on error
}

}  // namespace

Json get_business_settings(Db& db) {
    Json j = parse_or_discard(get_setting(db, "business"));
    if (!j.is_object()) return default_business();
    const Json defaults = default_business();
    // Just the absent keys are filled: a saved card_fee of 0 or an empty email stays. A key newly
    // added to the defaults therefore also shows up in records saved before it.
    for (const auto& [k, v] : defaults.items()) {
        if (!j.contains(k)) j[k] = v;
    }
    return j;
}

Json get_services(Db& db) {
    Json j = parse_or_discard(get_setting(db, "services"));
    // Anything but an object cannot be looked up by service name.
    if (!j.is_object()) return default_services();
    // Not merged with the defaults, or a service the shop had removed would come back on the next
    // read.
    return j;
}

Json get_printer_setting(Db& db) {
    Json p = default_printer();
    Json j = parse_or_discard(get_setting(db, "printer_setting"));
    if (j.is_object()) {
        // Stored members are laid over the defaults, including keys the defaults lack; a stored
        // null replaces its default too.
        for (const auto& [k, v] : j.items()) p[k] = v;
    }
    return p;
}

// dump() throws on strings that are not valid UTF-8, and does so before set_setting is reached.
void set_business_settings(Db& db, const Json& rec) {
    set_setting(db, "business", rec.dump());
}
void set_services(Db& db, const Json& rec) {
    set_setting(db, "services", rec.dump());
}
void set_printer_setting(Db& db, const Json& rec) {
    set_setting(db, "printer_setting", rec.dump());
}

// Numeric text is not converted: a member holding "5" in quotes gives def.
double json_number(const Json& j, const char* key, double def) {
    if (!j.is_object()) return def;
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return def;
    return it->get<double>();
}

// Null counts as absent. Other non-string values come back as their JSON text, so 5 gives "5" and
// true gives "true".
std::string json_text(const Json& j, const char* key, const std::string& def) {
    if (!j.is_object()) return def;
    auto it = j.find(key);
    if (it == j.end()) return def;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_null()) return def;
    return it->dump();
}

}  // namespace velmora::store
