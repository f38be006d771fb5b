#pragma once
// Service lines of a document: pricing, the card fee line, totals and the
// document values derived from the lines. No widgets here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"

namespace velmora::documents {

using Json = nlohmann::ordered_json;

inline constexpr const char* kSmogTest = "Smog Test";
inline constexpr const char* kPass = "Pass";
inline constexpr double kDefaultCertFee = 8.25;
inline constexpr double kDefaultCardFee = 5.0;
inline constexpr const char* kCardFeeService = "Credit Card Fee";
inline constexpr std::size_t kMaxMake = 8;
inline constexpr std::size_t kMaxModel = 10;

// One row of the lines table, in table order.
struct LineRecord {
    std::string vin, plate, odometer, year, make, model;
    std::string service, result, cert;
    double discount = 0.0;  // dollars
    double price = 0.0;     // dollars, discount already taken off
    // The service's id of the line; empty until its first save.
    std::string remote_item_id;
    bool operator==(const LineRecord&) const = default;
};

// Price before discount from a price list (the `services` record).
double service_price(const Json& services, const std::string& service, const std::string& result);
// The same, reading the price list afresh.
double _get_service_price(store::Db& db, const std::string& service, const std::string& result);

// The Disc $ text as dollars: empty or unreadable text gives 0; a negative
// number is taken as it is.
double parse_discount(const std::string& text);
// A decimal number typed by the user (trimmed, no locale, no hexadecimal,
// finite); nothing when the text does not read as one.
std::optional<double> read_decimal(const std::string& text);

// A line built from the form's values: make and model cut to 8 and 10
// characters, the discount rounded to the cent, price = base - discount
// rounded to the cent but never below 0.
LineRecord make_line(const std::string& service, const std::string& result, double base_price,
                     double discount, const std::string& vin, const std::string& plate,
                     const std::string& odometer, const std::string& year, const std::string& make,
                     const std::string& model, const std::string& cert);

// Whether a payment method carries the card fee (all but none, CASH, CHECK).
bool method_has_card_fee(const std::string& method);

// Removes every card fee line, then appends one (price `card_fee` rounded to
// the cent) when the method carries the fee.
void apply_payment_method(std::vector<LineRecord>& lines, const std::string& method,
                          double card_fee);

double lines_total(const std::vector<LineRecord>& lines);

// "$1,234.50" (the sign after the dollar sign: "$-5.00").
std::string money_text(double dollars);
// "$1234.50": the table cells, without separators.
std::string plain_money_text(double dollars);
// "$1,234.56" from whole cents; the sign follows the dollar sign ("$-5.00").
std::string format_cents(std::int64_t cents);
// A discount written back into Disc $: "5.0", "2.5", "0.35".
std::string decimal_text(double v);

// "FAIL" when a non-blank result is FAIL or RETEST, else "PASS" when there is
// one, else empty.
std::string aggregate_result(const std::vector<LineRecord>& lines);

// Company, else "FIRST LAST" trimmed, else "Customer".
std::string document_customer_name(const std::string& first, const std::string& last,
                                   const std::string& company);

struct DocVehicle {
    std::string plate, vin, year, make, model;
};
// Each field from the first line on which it is not empty.
DocVehicle document_vehicle(const std::vector<LineRecord>& lines);

}  // namespace velmora::documents
