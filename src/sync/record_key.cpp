/*
 * Maps an event to text keys of the form "kind:id", reading payload members through a callback so
 * that the same rules serve any payload form. The JSON overload only supplies such a callback. An
 * empty key means that the event names no record, so callers must not treat two empty keys as the
 * same record.
 */
#include "sync/record_key.h"

#include "store/records.h"

namespace velmora::sync {

std::string record_key(const std::string& entity, const std::string& action,
                       const std::function<std::string(const char*)>& text) {
    // An empty id gives an empty key, not a bare "customer:" that unrelated events would share.
    auto named = [](const char* kind, const std::string& id) {
        return id.empty() ? std::string() : std::string(kind) + ":" + id;
    };
    const bool upsert = action == "upsert";
    if (entity == "customer" && upsert) return named("customer", store::trim(text("customer_id")));
    if (entity == "service" && (upsert || action == "delete")) return named("service", text("name"));
    // Trimmed and upper-cased, so " Acme " and "ACME" both give "account:ACME"; a service name is
    // taken exactly as sent.
    if (entity == "account" && upsert) return named("account", store::to_upper(store::trim(text("company_name"))));
    if (entity == "invoice" && (upsert || action == "finalize")) return named("invoice", text("invoice_id"));
    if (entity == "invoice_item" && (upsert || action == "insert" || action == "create")) {
        std::string line = text("item_id");
        if (line.empty()) line = text("id");
        return named("line", line);
    }
    return {};
}

std::string document_key(const std::function<std::string(const char*)>& text) {
    std::string doc = text("invoice_id");
    if (doc.empty()) doc = text("parent_id");
    return doc.empty() ? std::string() : "invoice:" + doc;
}

std::string lines_key(const std::string& document_key) {
    static const std::string kDoc = "invoice:";
    // "invoice:ab12" becomes "lines:ab12"; a key of another kind, or "invoice:" with no id, gives
    // "".
    if (document_key.rfind(kDoc, 0) != 0 || document_key.size() == kDoc.size()) return {};
    return "lines:" + document_key.substr(kDoc.size());
}

std::string record_key(const std::string& entity, const std::string& action,
                       const nlohmann::ordered_json& payload) {
    return record_key(entity, action, [&](const char* key) -> std::string {
        if (!payload.is_object()) return {};
        auto it = payload.find(key);
        return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
    });
}

}  // namespace velmora::sync
