/*
 * Turns form values into priced document lines and derives the totals, result, names and money
 * texts shown for them. A base price from service_price and a discount from parse_discount meet in
 * make_line; apply_payment_method then adds or removes the fee line in the finished list, which
 * lines_total and the document_ functions read. Prices stay in dollars rounded to the cent and
 * become integer cents only when formatted. No state is kept between calls, and only
 * _get_service_price reads the database.
 */
#include "documents/lines.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "store/records.h"
#include "store/settings.h"
#include "store/test_result.h"
#include "sync/payloads.h"

namespace velmora::documents {

namespace {

// First n code points of UTF-8 text.
std::string cut_chars(const std::string& s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // UTF-8 continuation bytes have the form 10xxxxxx, so only other bytes start a character.
        // The cut falls just before the start of character n + 1, which keeps a multi-byte
        // character whole.
        if ((c & 0xC0) != 0x80) {
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

std::string cents_text(std::int64_t cents, bool grouped) {
    const bool neg = cents < 0;
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64, whose
    // signed negation would overflow.
    const std::uint64_t a = neg ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    const std::string digits = std::to_string(a / 100);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 + 6);
    out.push_back('$');
    if (neg) out.push_back('-');
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three: "1234567" gets
        // one at i = 1 (six left) and i = 4 (three left). The i > 0 test prevents a leading comma
        // in "123".
        if (grouped && i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    const auto frac = static_cast<unsigned>(a % 100);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + frac / 10));
    out.push_back(static_cast<char>('0' + frac % 10));
    return out;
}

}  // namespace

// An unknown service or a price list that is not an object prices at 0 instead of failing. With a
// price of 40 and a cert_fee of 8.25, a passed smog test gives 48.25 and a failed one 40.
double service_price(const Json& services, const std::string& service, const std::string& result) {
    if (!services.is_object()) return 0.0;
    auto it = services.find(service);
    if (it == services.end() || !it->is_object()) return 0.0;
    double price = store::json_number(*it, "price", 0.0);
    // Pulled lines carry "PASS"; the form offers "Pass".
    if (service == kSmogTest && store::to_upper(result) == "PASS")
        price += store::json_number(*it, "cert_fee", kDefaultCertFee);
    return price;
}

double _get_service_price(store::Db& db, const std::string& service, const std::string& result) {
    return service_price(store::get_services(db), service, result);
}

std::optional<double> read_decimal(const std::string& text) {
    std::string t = store::trim(text);
    if (t.empty()) return std::nullopt;
    // from_chars, not strtod: strtod follows the process locale (Qt sets it
    // from the environment, so "2.5" fails under a decimal comma) and reads
    // hexadecimal text.
    const char* b = t.data();
    const char* e = t.data() + t.size();
    // from_chars accepts a minus but no plus, so a leading plus is skipped by hand. A lone "+" and
    // "+-5" are refused here, as the latter would otherwise read as -5.
    if (*b == '+') {
        ++b;
        if (b == e || *b == '-') return std::nullopt;
    }
    double v = 0.0;
    auto [end, ec] = std::from_chars(b, e, v);
    // The whole text must be consumed, so "5abc" is refused, not read as 5. from_chars also
    // accepts "inf" and "nan", which the isfinite test rejects.
    if (ec != std::errc() || end != e || !std::isfinite(v)) return std::nullopt;
    return v;
}

double parse_discount(const std::string& text) { return read_decimal(text).value_or(0.0); }

LineRecord make_line(const std::string& service, const std::string& result, double base_price,
                     double discount, const std::string& vin, const std::string& plate,
                     const std::string& odometer, const std::string& year, const std::string& make,
                     const std::string& model, const std::string& cert) {
    LineRecord l;
    l.vin = vin;
    l.plate = plate;
    l.odometer = odometer;
    l.year = year;
    l.make = cut_chars(make, kMaxMake);
    l.model = cut_chars(model, kMaxModel);
    l.service = service;
    l.result = result;
    l.cert = cert;
    // Whole cents only: reports add the stored prices, and documents' totals
    // are whole cents, so a fraction of a cent here would put them apart.
    l.discount = sync::round_to_cent(discount);
    // The discount is already rounded when it is subtracted, so the stored price and discount
    // agree to the cent. Base 20 with discount 25 gives price 0 while the discount stays 25; a
    // discount of -5 on base 40 gives 45.
    l.price = sync::round_to_cent(std::max(0.0, base_price - l.discount));
    return l;
}

bool method_has_card_fee(const std::string& method) {
    std::string m = store::to_upper(store::trim(method));
    return !(m.empty() || m == "CASH" || m == "CHECK");
}

void apply_payment_method(std::vector<LineRecord>& lines, const std::string& method,
                          double card_fee) {
    // Old fee lines go first, so repeated calls never pile up fees and a change to CASH leaves
    // none. The new line has an empty remote_item_id, so the next save gives it an id.
    std::erase_if(lines, [](const LineRecord& l) { return l.service == kCardFeeService; });
    if (!method_has_card_fee(method)) return;
    LineRecord fee;
    fee.service = kCardFeeService;
    fee.price = sync::round_to_cent(card_fee);
    lines.push_back(fee);
}

double lines_total(const std::vector<LineRecord>& lines) {
    double t = 0.0;
    for (const auto& l : lines) t += l.price;
    return t;
}

std::string money_text(double dollars) { return cents_text(sync::to_cents(dollars), true); }

std::string plain_money_text(double dollars) { return cents_text(sync::to_cents(dollars), false); }

std::string decimal_text(double v) {
    if (!std::isfinite(v)) return "0.0";
    // Shortest form that reads back as v, with at least one decimal.
    // to_chars, not printf: printf follows the process locale, and a decimal
    // comma there would be shown and then not read back.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    // A whole number such as 5 comes out as "5" and gets ".0"; a text with an exponent is left
    // alone, since a suffix there would make it unreadable to read_decimal.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

std::string aggregate_result(const std::vector<LineRecord>& lines) {
    std::vector<std::string> results;
    results.reserve(lines.size());
    for (const auto& l : lines) results.push_back(l.result);
    return store::result_of_lines(results);
}

std::string document_customer_name(const std::string& first, const std::string& last,
                                   const std::string& company) {
    if (!company.empty()) return company;
    // Trimming after the join drops the joining space when one of the names is empty.
    std::string person = store::trim(first + " " + last);
    if (!person.empty()) return person;
    return "Customer";
}

// Fields are filled independently, so the result can combine lines: a first line with only a plate
// and a second with another plate and a VIN give the first plate and the second VIN.
DocVehicle document_vehicle(const std::vector<LineRecord>& lines) {
    DocVehicle v;
    auto take = [&](std::string& dst, const std::string& src) {
        if (dst.empty() && !src.empty()) dst = src;
    };
    for (const auto& l : lines) {
        take(v.plate, l.plate);
        take(v.vin, l.vin);
        take(v.year, l.year);
        take(v.make, l.make);
        take(v.model, l.model);
    }
    return v;
}

std::string format_cents(std::int64_t cents) { return cents_text(cents, true); }

}  // namespace velmora::documents
