#include "backoffice/rejected_data.h"

#include <nlohmann/json.hpp>

#include "documents/lines.h"
#include "platform/json_read.h"
#include "store/records.h"

namespace velmora::backoffice {

namespace {

using Json = nlohmann::ordered_json;

std::string text_of(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? store::trim(it->get<std::string>()) : std::string();
}

// A document number; 0 when absent or out of the service's range.
std::int64_t number_of(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return 0;
    const double d = it->get<double>();
    return d >= 1 && d <= 1e15 ? static_cast<std::int64_t>(d) : 0;
}

std::string joined(std::string a, const std::string& b) {
    if (!a.empty() && !b.empty()) a += " — ";
    return a + b;
}

// The person or company a document or customer event names.
std::string name_of(const Json& p) {
    for (const char* key : {"customer_name", "name"})
        if (std::string n = text_of(p, key); !n.empty()) return n;
    std::string person = store::trim(text_of(p, "first_name") + " " + text_of(p, "last_name"));
    return person.empty() ? text_of(p, "company_name") : person;
}

// The message of a service's JSON answer ("error", "message" or "detail"),
// else the answer's text itself.
std::string message_of(const std::string& answer) {
    // The answer is the service's text: read with the nesting bound.
    const Json j = platform::parse_json_bounded(answer);
    if (j.is_object())
        for (const char* key : {"error", "message", "detail"})
            if (std::string m = text_of(j, key); !m.empty()) return m;
    return store::trim(answer);
}

}  // namespace

RejectedRow describe_rejected(const store::RejectedEvent& e) {
    RejectedRow row;
    const std::string message = message_of(e.answer);
    row.answer = message.empty() ? std::to_string(e.status) : std::to_string(e.status) + " — " + message;

    Json p = platform::parse_json_bounded(e.payload);
    if (!p.is_object()) p = Json::object();
    if (e.entity == "invoice") {
        const bool estimate = text_of(p, "status") == "ESTIMATE";
        row.kind = estimate ? "Estimate" : "Invoice";
        const std::int64_t n = number_of(p, "invoice_number");
        row.record = joined(n > 0 ? std::to_string(n) : "PENDING", name_of(p));
    } else if (e.entity == "invoice_item") {
        row.kind = "Invoice line";
        row.record = joined(text_of(p, "name"), text_of(p, "plate"));
    } else if (e.entity == "customer") {
        row.kind = "Customer";
        row.record = name_of(p);
    } else if (e.entity == "service") {
        row.kind = e.action == "delete" ? "Service (deleted)" : "Service";
        row.record = text_of(p, "name");
    } else if (e.entity == "account") {
        row.kind = "Fleet account";
        row.record = text_of(p, "company_name");
    } else if (e.entity == "account_payment") {
        row.kind = "Account payment";
        const auto cents = number_of(p, "amount_cents");
        row.record = joined(text_of(p, "account_name"), documents::format_cents(cents));
    } else {
        row.kind = e.entity + " / " + e.action;
    }
    if (row.record.empty()) row.record = "(no name)";
    return row;
}

}  // namespace velmora::backoffice
