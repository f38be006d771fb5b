/*
 * Keeps the sync book-keeping in the database: a high-water number, a mark per record, the changes
 * still queued in the outbox, and upserts put aside for a record. The record key, such as
 * 'invoice:a1', links the three tables. No function here opens a transaction, so a caller that
 * needs several steps to hold together wraps them in a WriteGroup.
 */
#include "store/marks.h"

namespace velmora::store {

std::int64_t get_high_water(Db& db) {
    auto q = db.cached("SELECT val FROM sync_state WHERE key = 'high_water'");
    if (!q->executeStep()) return 0;
    try {
        return std::stoll(q->getColumn(0).getString());
    } catch (...) {
        return 0;
    }
}

void raise_high_water(Db& db, std::int64_t seq) {
    if (seq <= get_high_water(db)) return;
    auto q = db.cached("INSERT OR REPLACE INTO sync_state VALUES ('high_water', ?)");
    q->bind(1, std::to_string(seq));
    q->exec();
}

std::unordered_map<std::string, std::int64_t> record_marks(Db& db) {
    std::unordered_map<std::string, std::int64_t> out;
    auto q = db.cached("SELECT record_key, mark FROM record_marks");
    while (q->executeStep()) out.emplace(q->getColumn(0).getString(), q->getColumn(1).getInt64());
    return out;
}

// The mark never falls: with 7 stored, 5 leaves 7 and 9 makes it 9. An empty key, the outbox
// default, is ignored.
void raise_record_mark(Db& db, const std::string& key, std::int64_t mark) {
    if (key.empty()) return;
    auto q = db.cached(
        "INSERT INTO record_marks (record_key, mark) VALUES (?, ?)"
        " ON CONFLICT(record_key) DO UPDATE SET mark = MAX(mark, excluded.mark)");
    q->bind(1, key);
    q->bind(2, static_cast<std::int64_t>(mark));
    q->exec();
}

// A queued line whose payload names invoice_id a1 yields its own key and 'invoice:a1'. json_valid
// is there because json_extract raises an error on malformed text.
std::unordered_set<std::string> queued_record_keys(Db& db) {
    std::unordered_set<std::string> out;
    // A queued line also counts for its document: a save sends both.
    auto q = db.cached(
        "SELECT DISTINCT record_key FROM outbox WHERE record_key <> ''"
        " UNION SELECT DISTINCT 'invoice:' || json_extract(payload, '$.invoice_id') FROM outbox"
        " WHERE record_key LIKE 'line:%' AND json_valid(payload)"
        " AND json_extract(payload, '$.invoice_id') IS NOT NULL");
    while (q->executeStep()) out.insert(q->getColumn(0).getString());
    return out;
}

// Applies the rule of queued_record_keys to a single key; change the two together.
bool has_queued_change(Db& db, const std::string& key) {
    auto q = db.cached(
        "SELECT 1 FROM outbox WHERE record_key = ?1 OR (record_key LIKE 'line:%' AND"
        " json_valid(payload) AND 'invoice:' || json_extract(payload, '$.invoice_id') = ?1) LIMIT 1");
    q->bind(1, key);
    return q->executeStep();
}

void keep_upsert(Db& db, const KeptUpsert& k) {
    auto q = db.cached(
        "INSERT INTO kept_upserts (record_key, seq, entity, action, payload) VALUES (?, ?, ?, ?, ?)");
    q->bind(1, k.key);
    q->bind(2, static_cast<std::int64_t>(k.seq));
    q->bind(3, k.entity);
    q->bind(4, k.action);
    q->bind(5, k.payload);
    q->exec();
}

// Returns the rows in the order they were kept, not by seq, and deletes them.
std::vector<KeptUpsert> take_kept_upserts(Db& db, const std::string& key) {
    std::vector<KeptUpsert> out;
    {
        // The inner block ends this borrow, and so resets the SELECT, before the DELETE runs on
        // the same table.
        auto q = db.cached(
            "SELECT id, seq, entity, action, payload FROM kept_upserts WHERE record_key = ?"
            " ORDER BY id");
        q->bind(1, key);
        while (q->executeStep()) {
            KeptUpsert k;
            k.id = q->getColumn(0).getInt64();
            k.key = key;
            k.seq = q->getColumn(1).getInt64();
            k.entity = q->getColumn(2).getString();
            k.action = q->getColumn(3).getString();
            k.payload = q->getColumn(4).getString();
            out.push_back(std::move(k));
        }
    }
    auto d = db.cached("DELETE FROM kept_upserts WHERE record_key = ?");
    d->bind(1, key);
    d->exec();
    return out;
}

}  // namespace velmora::store
