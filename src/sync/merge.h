#pragma once
// Merge rules for pulled events. Each rule works on the given connection
// inside the caller's WriteGroup (or commits alone), logs its own lines and
// throws on failure; the caller rolls the event back.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "sync/payload.h"

namespace velmora::sync {

using Json = nlohmann::ordered_json;

void _merge_customer(store::Db& db, const Payload& p);
void _delete_customer(store::Db& db, const Payload& p);
void _merge_vehicle(store::Db& db, const Payload& p);
void _merge_service(store::Db& db, const Payload& p);
void _delete_service(store::Db& db, const Payload& p);
void _merge_invoice(store::Db& db, const Payload& p);
void _delete_invoice(store::Db& db, const Payload& p);
// `seq`: the event's sequence number, used to give an item without an id a
// stable `remote_item_id` so a repeated pull finds the same line.
void _merge_invoice_item(store::Db& db, const Payload& p, std::int64_t seq = 0);

// Name-based (version 5) UUID of `name` in this program's namespace.
std::string name_uuid(const std::string& name);

// Failure line of a rule ("[Sync] invoice merge FAILED: ..."); nullptr for
// events whose failures are logged with a generic line.
const char* merge_failure_prefix(const std::string& entity);

}  // namespace velmora::sync
