/*
 * Holds the parts of the store that do not depend on the database behind it. Two methods of the
 * company's write transaction are built on the append and lookup each store supplies, and free
 * functions read a payload's listed fields, carry sums of cents and build search patterns.
 */
#include "cloud/cloud_store.h"

#include <limits>

#include "cloud/crypto.h"
#include "cloud/members.h"
#include "cloud/text.h"

namespace velmora::cloud {

long long CompanyWrite::append_service_event(const std::string& entity, const std::string& action,
                                             const json& payload) {
    // The sender is left blank because a pull skips the asking device's own events.
    return append(uuid4(), "", entity, action, payload.dump());
}

std::map<std::string, long long> CompanyWrite::held_events(
    const std::vector<std::string>& event_ids) {
    // A repeated id gives one entry.
    std::map<std::string, long long> held;
    for (const auto& id : event_ids) {
        if (auto seq = held_seq(id)) held.emplace(id, *seq);
    }
    return held;
}

DocumentFields document_fields(const json& p) {
    DocumentFields f;
    f.status = upper(trim(text_of(p, "status")));
    f.estimate = f.status == "ESTIMATE";
    // A false `finalized` makes an estimate whatever the status; a true one does not undo
    // ESTIMATE.
    if (present(p, "finalized") && !truthy(p.at("finalized"))) f.estimate = true;
    f.first_name = text_of(p, "first_name");
    f.last_name = text_of(p, "last_name");
    f.customer_name = text_of(p, "customer_name");
    if (f.customer_name.empty()) f.customer_name = trim(f.first_name + " " + f.last_name);
    f.customer_id = trim(text_of(p, "customer_id"));
    f.invoice_date = text_of(p, "invoice_date");
    f.plate = text_of(p, "plate");
    f.service_type = text_of(p, "service_type");
    f.amount_cents = whole_cents(p, "amount_cents");
    f.payment_method = text_of(p, "payment_method");
    return f;
}

std::string item_name(const json& p) {
    return first_text(p, {"service", "name", "description"});
}

json cents_json(WideCents cents) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    // Compared in 128 bits, so the cast cannot overflow.
    if (cents >= lo && cents <= hi) return json(static_cast<std::int64_t>(cents));
    return json(static_cast<double>(cents));
}

WideCents wide_cents_from_text(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    WideCents v = 0;
    for (char ch : text) {
        // Stops at the first non-digit: "-120.50" gives -120, and empty text 0.
        if (ch < '0' || ch > '9') break;
        v = v * 10 + (ch - '0');
    }
    return negative ? -v : v;
}

std::string contains_pattern(const std::string& search) {
    std::string pattern = "%";
    for (char ch : search) {
        // Escaped to match literally: "5%" becomes "%5\%%".
        if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
        pattern += ch;
    }
    pattern += '%';
    return pattern;
}

}  // namespace velmora::cloud
