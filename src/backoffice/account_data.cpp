/*
 * Moves an account between its typed form values, its database row and the queue for other
 * computers. Loading turns the row's two JSON texts into vectors, and saving writes them back with
 * the matching writers, whose output also goes into the queued record. Both writing functions
 * store and enqueue inside one WriteGroup and commit last, so a row and its record stand or fall
 * together. Custom prices are doubles in dollars, while payments are whole cents, which is why
 * each has its own strict text reader. The listing functions return rows already formatted for
 * display.
 */
#include "backoffice/account_data.h"

#include <SQLiteCpp/Statement.h>

#include <charconv>
#include <map>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "backoffice/doc_list_data.h"
#include "store/records.h"
#include "sync/outbox.h"
#include "sync/payloads.h"

namespace velmora::backoffice {

// These texts are stored in the JSON and looked up by the form's tick boxes, so changing one stops
// older rows from matching it.
const char* const kPaymentTypes[7] = {"CASH", "CHECK", "CHARGE", "VISA", "MASTERCARD", "AMEX", "DISCOVER"};

namespace {

using Json = nlohmann::ordered_json;

// A NULL column reads as an empty text; a column name missing from the result throws.
std::string text_col(SQLite::Statement& q, const char* name) {
    const SQLite::Column c = q.getColumn(name);
    return c.isNull() ? std::string() : c.getString();
}

}  // namespace

std::string price_text(double dollars) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, dollars);
    std::string s(buf, res.ptr);
    // 45 comes out of to_chars as "45" and becomes "45.0"; 51.75 already has its point and stays.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // n: nan / inf
    return s;
}

std::optional<double> read_decimal(const std::string& text) {
    const auto a = text.find_first_not_of(" \t\r\n");
    // Blank text ends here, so the trimmed text below has at least one character to index.
    if (a == std::string::npos) return std::nullopt;
    const auto b = text.find_last_not_of(" \t\r\n");
    std::string t = text.substr(a, b - a + 1);
    // Plain decimal notation only: no hexadecimal, exponents, inf or nan.
    std::size_t i = 0;
    if (t[i] == '+' || t[i] == '-') ++i;
    bool digits = false, point = false;
    for (; i < t.size(); ++i) {
        if (t[i] >= '0' && t[i] <= '9') digits = true;
        else if (t[i] == '.' && !point) point = true;
        else return std::nullopt;
    }
    // Refuses a sign or point standing alone, such as "-" or "."; "5." and ".5" both pass.
    if (!digits) return std::nullopt;
    // from_chars takes a leading minus but no plus, so the plus has to go first.
    if (t[0] == '+') t.erase(0, 1);
    double v = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    // The pattern check sets no length limit, so a number of several hundred digits gets this far
    // and is refused as out of range.
    if (res.ec != std::errc() || res.ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Traced for " -12.5 ": trimming leaves "-12.5", whole becomes 12, cents becomes 5 and then 50,
// and the result is -(12 * 100 + 50) = -1250.
std::optional<store::Cents> read_payment_cents(const std::string& text) {
    const auto a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::nullopt;
    const auto b = text.find_last_not_of(" \t\r\n");
    const std::string_view t(text.data() + a, b - a + 1);
    std::size_t i = 0;
    const bool negative = t[i] == '-';
    if (negative) ++i;
    // Read digit by digit into cents: a double would round "10.005" and turn
    // a long text into a value that no cents count can hold.
    store::Cents whole = 0;
    int whole_digits = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        // Keeps the multiplication below from overflowing: the largest amount is 9999999999.99, or
        // 999999999999 cents. Leading zeros count towards the ten digits.
        if (++whole_digits > 10) return std::nullopt;
        whole = whole * 10 + (t[i] - '0');
    }
    store::Cents cents = 0;
    int frac_digits = 0;
    if (i < t.size() && t[i] == '.') {
        for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
            // A third fraction digit is refused even when it is 0, so "10.000" gives nullopt.
            if (++frac_digits > 2) return std::nullopt;
            cents = cents * 10 + (t[i] - '0');
        }
        // A single fraction digit means tenths: "7.5" is 7 dollars and 50 cents.
        if (frac_digits == 1) cents *= 10;
    }
    // Refuses leftover characters, as in "12a" or "1,000", and text without any digit.
    if (i != t.size() || whole_digits + frac_digits == 0) return std::nullopt;
    const store::Cents v = whole * 100 + cents;
    return negative ? -v : v;
}

std::string payment_types_json(const std::vector<std::string>& ticked) {
    Json arr = Json::array();
    // The outer loop over the fixed list sets the order, drops unknown names and, with the break,
    // writes a repeated one once: VISA, CASH, VISA gives ["CASH","VISA"].
    for (const char* t : kPaymentTypes)
        for (const auto& x : ticked)
            if (x == t) {
                arr.push_back(t);
                break;
            }
    return arr.dump();
}

// The ordered JSON type keeps the given order, and a service listed twice keeps its last price.
// The 9e15 bound keeps the cast within 64 bits and in the range where a double holds whole numbers
// exactly.
std::string custom_pricing_json(const std::vector<std::pair<std::string, double>>& prices) {
    Json obj = Json::object();
    for (const auto& [service, dollars] : prices) {
        // Whole amounts as integers: 45 is stored as 45, not 45.0.
        if (std::trunc(dollars) == dollars && std::fabs(dollars) < 9e15)
            obj[service] = static_cast<std::int64_t>(dollars);
        else
            obj[service] = dollars;
    }
    return obj.dump();
}

std::vector<std::string> parse_payment_types(const std::string& text) {
    std::vector<std::string> out;
    // With exceptions off, damaged text parses to a discarded value, which is not an array and so
    // gives the empty list.
    const Json j = Json::parse(text, nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& v : j)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

std::vector<std::pair<std::string, double>> parse_custom_pricing(const std::string& text) {
    std::vector<std::pair<std::string, double>> out;
    const Json j = Json::parse(text, nullptr, false);
    if (!j.is_object()) return out;
    // Entries are judged one by one: a value that is not a number is skipped and the others are
    // kept.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it->is_number()) out.emplace_back(it.key(), it->get<double>());
    return out;
}

std::optional<Account> load_account(store::Db& db, const std::string& name) {
    auto q = db.cached("SELECT * FROM accounts WHERE company_name = ?");
    q->bind(1, name);
    if (!q->executeStep()) return std::nullopt;
    Account a;
    a.company_name = text_col(*q, "company_name");
    a.contact_name = text_col(*q, "contact_name");
    a.phone = text_col(*q, "phone");
    a.email = text_col(*q, "email");
    a.address1 = text_col(*q, "address1");
    a.address2 = text_col(*q, "address2");
    a.city = text_col(*q, "city");
    a.state = text_col(*q, "state");
    a.zip = text_col(*q, "zip");
    a.account_status = text_col(*q, "account_status");
    if (a.account_status.empty()) a.account_status = "Active";
    a.tax_exempt = q->getColumn("tax_exempt").getInt() != 0;
    a.require_po = q->getColumn("require_po").getInt() != 0;
    a.payment_types = parse_payment_types(text_col(*q, "payment_types"));
    a.custom_pricing = parse_custom_pricing(text_col(*q, "custom_pricing"));
    // Read for the caller only: save_account does not write this value back.
    a.total_owed = q->getColumn("total_owed").getDouble();
    return a;
}

void save_account(store::Db& db, const Account& a) {
    store::WriteGroup g(db);
    // total_owed starts at 0.0 for a new row and is missing from the update list, so saving the
    // form cannot change it. The company name is the conflict key: saving under a different name
    // adds another row and leaves the earlier one.
    auto q = db.cached(
        "INSERT INTO accounts (company_name, total_owed, updated_at, contact_name, phone, email, "
        "address1, address2, city, state, zip, account_status, tax_exempt, require_po, payment_types, "
        "custom_pricing) VALUES (?1, 0.0, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
        "ON CONFLICT(company_name) DO UPDATE SET updated_at = excluded.updated_at, "
        "contact_name = excluded.contact_name, phone = excluded.phone, email = excluded.email, "
        "address1 = excluded.address1, address2 = excluded.address2, city = excluded.city, "
        "state = excluded.state, zip = excluded.zip, account_status = excluded.account_status, "
        "tax_exempt = excluded.tax_exempt, require_po = excluded.require_po, "
        "payment_types = excluded.payment_types, custom_pricing = excluded.custom_pricing");
    // The order of the binds must follow the numbered parameters: name and time are 1 and 2, the
    // nine texts 3 to 11, the two flags 12 and 13, the two JSON texts 14 and 15.
    int k = 1;
    q->bind(k++, a.company_name);
    q->bind(k++, store::now_iso());
    for (const std::string* s : {&a.contact_name, &a.phone, &a.email, &a.address1, &a.address2, &a.city,
                                 &a.state, &a.zip, &a.account_status})
        q->bind(k++, *s);
    q->bind(k++, a.tax_exempt ? 1 : 0);
    q->bind(k++, a.require_po ? 1 : 0);
    q->bind(k++, payment_types_json(a.payment_types));
    q->bind(k++, custom_pricing_json(a.custom_pricing));
    q->exec();
    Json p = Json::object();
    p["company_name"] = a.company_name;
    p["contact_name"] = a.contact_name;
    p["phone"] = a.phone;
    p["email"] = a.email;
    p["address1"] = a.address1;
    p["address2"] = a.address2;
    p["city"] = a.city;
    p["state"] = a.state;
    p["zip"] = a.zip;
    // The queued record calls this "status", unlike the column account_status.
    p["status"] = a.account_status;
    p["tax_exempt"] = a.tax_exempt ? 1 : 0;
    p["require_po"] = a.require_po ? 1 : 0;
    // Parsed again so that the record holds a real array and object, not JSON text inside a
    // string.
    p["payment_types"] = Json::parse(payment_types_json(a.payment_types));
    p["custom_pricing"] = Json::parse(custom_pricing_json(a.custom_pricing));
    sync::enqueue(db, "account", "upsert", p);
    g.commit();
}

store::Cents post_payment(store::Db& db, const std::string& account_name, store::Cents amount,
                          const std::string& note, const std::string& date) {
    store::WriteGroup g(db);
    store::Payment p{store::new_uuid(), account_name, amount, date, store::trim(note)};
    store::insert_payment(db, p);
    sync::enqueue(db, "account_payment", "upsert", sync::account_payment_payload(p));
    // Read after the insert, so it includes this payment, and before the commit, so a failure here
    // still leaves nothing written.
    const store::Cents balance = store::stored_balance(db, account_name);
    g.commit();
    return balance;
}

std::string balance_text(store::Cents balance) {
    // The word "Credit" replaces the minus sign; a balance of exactly 0 shows as owed.
    if (balance < 0) return "Credit: " + format_cents(-balance);
    return "Balance Owed: " + format_cents(balance);
}

std::vector<AccountInvoice> account_invoices(store::Db& db, const std::string& name) {
    // Keyed by invoice id, not by number, because pending invoices share the number 0.
    const std::map<std::string, store::Cents> open = store::open_amounts(db, name);
    auto q = db.cached(
        "SELECT invoice_number, invoice_date, amount_cents, invoice_id FROM invoices "
        "WHERE is_estimate = 0 AND (UPPER(TRIM(company_name)) = ?1 OR account_id = ?1) "
        "ORDER BY invoice_date DESC");
    // The name is compared as given, so the caller must pass it trimmed and in upper case.
    q->bind(1, name);
    std::vector<AccountInvoice> out;
    while (q->executeStep()) {
        const std::int64_t n = q->getColumn(0).getInt64();
        auto it = open.find(q->getColumn(3).getString());
        out.push_back({n == 0 ? "—" : std::to_string(n), q->getColumn(1).getString(),
                       format_cents(q->getColumn(2).getInt64()), format_cents(it == open.end() ? 0 : it->second)});
    }
    return out;
}

std::vector<AccountHistoryRow> account_history_rows(store::Db& db, const std::string& name) {
    std::vector<AccountHistoryRow> out;
    for (const store::AccountEntry& e : store::account_entries(db, name)) {
        std::string what;
        if (e.charge)
            what = "Charge, invoice " + (e.invoice_number == 0 ? std::string("—") : std::to_string(e.invoice_number));
        else
            what = e.note.empty() ? std::string("Payment") : "Payment: " + e.note;
        // A charge keeps its sign and a payment is negated: a payment of 4000 cents is listed as
        // -4000, and one entered as a negative amount shows as positive.
        out.push_back({e.date, what, format_cents(e.charge ? e.amount : -e.amount), format_cents(e.balance)});
    }
    return out;
}

}  // namespace velmora::backoffice
