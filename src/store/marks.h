#pragma once
// What this computer changed, against what it pulls. The high-water mark is
// the highest seq applied here since the last wipe (a pull from zero does
// not lower it). A record's mark says its own change came after every event
// up to that seq: a pulled upsert at or below it is older than the change.
// While a change of a record is still queued, pulled upserts of it are kept
// aside until the push settles them.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/db.h"

namespace velmora::store {

std::int64_t get_high_water(Db& db);
// Never lowers it.
void raise_high_water(Db& db, std::int64_t seq);

// Marks of records whose change the service has taken, by record key.
std::unordered_map<std::string, std::int64_t> record_marks(Db& db);
void raise_record_mark(Db& db, const std::string& key, std::int64_t mark);

// Keys of records with a change still queued in the outbox; a document's
// key also while one of its lines is queued.
std::unordered_set<std::string> queued_record_keys(Db& db);
bool has_queued_change(Db& db, const std::string& key);

struct KeptUpsert {
    std::int64_t id = 0;
    std::string key;
    std::int64_t seq = 0;
    std::string entity, action, payload;
};
void keep_upsert(Db& db, const KeptUpsert& k);
// The record's kept upserts in the order they were pulled, removed from
// the table (in the caller's write group).
std::vector<KeptUpsert> take_kept_upserts(Db& db, const std::string& key);

}  // namespace velmora::store
