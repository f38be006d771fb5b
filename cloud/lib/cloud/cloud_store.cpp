#include "cloud/cloud_store.h"

#include "cloud/crypto.h"
#include "cloud/members.h"
#include "cloud/text.h"

namespace velmora::cloud {

long long CompanyWrite::append_service_event(const std::string& entity, const std::string& action,
                                             const json& payload) {
    return append(uuid4(), "", entity, action, payload.dump());
}

std::map<std::string, long long> CompanyWrite::held_events(
    const std::vector<std::string>& event_ids) {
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
    if (present(p, "finalized") && !truthy(p.at("finalized"))) f.estimate = true;
    f.first_name = text_of(p, "first_name");
    f.last_name = text_of(p, "last_name");
    f.customer_name = text_of(p, "customer_name");
    if (f.customer_name.empty()) f.customer_name = trim(f.first_name + " " + f.last_name);
    f.customer_id = trim(text_of(p, "customer_id"));
    f.invoice_date = text_of(p, "invoice_date");
    f.plate = text_of(p, "plate");
    f.service_type = text_of(p, "service_type");
    f.amount_cents = cents_of(p, "amount_cents");
    f.payment_method = text_of(p, "payment_method");
    return f;
}

std::string item_name(const json& p) {
    return first_text(p, {"service", "name", "description"});
}

std::string contains_pattern(const std::string& search) {
    std::string pattern = "%";
    for (char ch : search) {
        if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
        pattern += ch;
    }
    pattern += '%';
    return pattern;
}

}  // namespace velmora::cloud
