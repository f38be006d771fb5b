/*
 * Keeps two side tables of the sync: outbox events that were rejected, and record deletes still
 * pending. Rejecting moves an event out of the outbox in one write group; from then on it can be
 * listed, counted, fetched or dropped by its new id. A pending delete is a single row for each
 * kind and record id, which counts the attempts and holds the latest error until it is removed.
 */
#include "store/sync_queue.h"

namespace velmora::store {

namespace {

// Reads by position, so the order must match kRejectedColumns. The caller must already have
// stepped onto a row.
RejectedEvent read_rejected(SQLite::Statement& q) {
    RejectedEvent r;
    r.id = q.getColumn(0).getInt64();
    r.event_id = q.getColumn(1).getString();
    r.entity = q.getColumn(2).getString();
    r.action = q.getColumn(3).getString();
    r.payload = q.getColumn(4).getString();
    r.created_at = q.getColumn(5).getString();
    r.status = q.getColumn(6).getInt();
    r.answer = q.getColumn(7).getString();
    r.rejected_at = q.getColumn(8).getString();
    return r;
}

// Ends without a space, so whatever is appended has to begin with one.
const char* const kRejectedColumns =
    "SELECT id, event_id, entity, action, payload, created_at, status, answer, rejected_at"
    " FROM outbox_rejected";

}  // namespace

// The copy and the delete share one write group, so a failure between them cannot leave the event
// in both tables or in neither. The outbox id is saved as outbox_id; the new row's own id is the
// one get_rejected_event and delete_rejected_event take. created_at is carried over, and
// rejected_at is the current time.
bool reject_outbox_event(Db& db, std::int64_t outbox_id, int status, const std::string& answer) {
    WriteGroup g(db);
    SQLite::Statement ins(db,
                          "INSERT INTO outbox_rejected (outbox_id, event_id, entity, action,"
                          " payload, created_at, status, answer, rejected_at)"
                          " SELECT id, event_id, entity, action, payload, created_at, ?, ?, ?"
                          " FROM outbox WHERE id = ?");
    ins.bind(1, status);
    ins.bind(2, answer);
    ins.bind(3, now_iso());
    ins.bind(4, static_cast<std::int64_t>(outbox_id));
    // Nothing copied means the outbox holds no such id. The group is left without a commit, as
    // there is nothing to keep.
    if (ins.exec() == 0) return false;
    SQLite::Statement del(db, "DELETE FROM outbox WHERE id = ?");
    del.bind(1, static_cast<std::int64_t>(outbox_id));
    del.exec();
    g.commit();
    return true;
}

std::vector<RejectedEvent> list_rejected_events(Db& db) {
    std::vector<RejectedEvent> out;
    SQLite::Statement q(db, std::string(kRejectedColumns) + " ORDER BY id");
    while (q.executeStep()) out.push_back(read_rejected(q));
    return out;
}

std::int64_t count_rejected_events(Db& db) {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM outbox_rejected");
    // COUNT(*) yields one row even for an empty table, so the step's result needs no check.
    q.executeStep();
    return q.getColumn(0).getInt64();
}

std::optional<RejectedEvent> get_rejected_event(Db& db, std::int64_t id) {
    SQLite::Statement q(db, std::string(kRejectedColumns) + " WHERE id = ?");
    q.bind(1, static_cast<std::int64_t>(id));
    if (!q.executeStep()) return std::nullopt;
    return read_rejected(q);
}

void delete_rejected_event(Db& db, std::int64_t id) {
    SQLite::Statement q(db, "DELETE FROM outbox_rejected WHERE id = ?");
    q.bind(1, static_cast<std::int64_t>(id));
    q.exec();
}

// The first call stores attempts 1. A second for the same kind and record id makes it 2 and
// replaces last_error, while created_at stays, so the record keeps its place in
// list_pending_deletes.
void add_pending_delete(Db& db, const std::string& kind, const std::string& record_id,
                        const std::string& error) {
    // A second failed delete of the same record keeps the first one's time.
    SQLite::Statement q(db,
                        "INSERT INTO pending_deletes (kind, record_id, created_at, attempts,"
                        " last_error) VALUES (?, ?, ?, 1, ?)"
                        " ON CONFLICT (kind, record_id) DO UPDATE SET"
                        " attempts = attempts + 1, last_error = excluded.last_error");
    q.bind(1, kind);
    q.bind(2, record_id);
    q.bind(3, now_iso());
    q.bind(4, error);
    q.exec();
}

void remove_pending_delete(Db& db, const std::string& kind, const std::string& record_id) {
    SQLite::Statement q(db, "DELETE FROM pending_deletes WHERE kind = ? AND record_id = ?");
    q.bind(1, kind);
    q.bind(2, record_id);
    q.exec();
}

// Unlike add_pending_delete this does not insert: if the row has been removed in the meantime,
// nothing changes and the delete is not queued again.
void note_pending_delete_failure(Db& db, const std::string& kind, const std::string& record_id,
                                 const std::string& error) {
    SQLite::Statement q(db,
                        "UPDATE pending_deletes SET attempts = attempts + 1, last_error = ?"
                        " WHERE kind = ? AND record_id = ?");
    q.bind(1, error);
    q.bind(2, kind);
    q.bind(3, record_id);
    q.exec();
}

std::vector<PendingDelete> list_pending_deletes(Db& db) {
    std::vector<PendingDelete> out;
    // Oldest first; rowid settles the order of rows that carry the same created_at.
    SQLite::Statement q(db,
                        "SELECT kind, record_id, created_at, attempts, last_error"
                        " FROM pending_deletes ORDER BY created_at, rowid");
    while (q.executeStep()) {
        PendingDelete p;
        p.kind = q.getColumn(0).getString();
        p.record_id = q.getColumn(1).getString();
        p.created_at = q.getColumn(2).getString();
        p.attempts = q.getColumn(3).getInt();
        p.last_error = q.getColumn(4).getString();
        out.push_back(std::move(p));
    }
    return out;
}

bool is_pending_delete(Db& db, const std::string& kind, const std::string& record_id) {
    auto q = db.cached("SELECT 1 FROM pending_deletes WHERE kind = ? AND record_id = ?");
    q->bind(1, kind);
    q->bind(2, record_id);
    return q->executeStep();
}

// Reads all ids of one kind in a single query, so a caller going through many records can test
// each against the set instead of calling is_pending_delete every time. The set is a copy and does
// not follow later changes to the table.
std::unordered_set<std::string> pending_delete_ids(Db& db, const std::string& kind) {
    std::unordered_set<std::string> out;
    auto q = db.cached("SELECT record_id FROM pending_deletes WHERE kind = ?");
    q->bind(1, kind);
    while (q->executeStep()) out.insert(q->getColumn(0).getString());
    return out;
}

}  // namespace velmora::store
