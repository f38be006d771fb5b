/*
 * Runs the sync sequences of a background thread and repairs documents that have no number yet.
 * The repair takes numbers the service already has, queues this computer's remaining documents,
 * then flushes, pulls and asks again. The start-up and background tasks end with that repair and
 * then hand `apply_sync` to the post callback. Database writes sit in short write groups, and no
 * group is open during a network call.
 */
#include "sync/tasks.h"

#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "sync/log.h"
#include "sync/payloads.h"

namespace velmora::sync {

namespace {

void set_number(store::Db& db, const std::string& id, std::int64_t n) {
    SQLite::Statement u(db, "UPDATE invoices SET invoice_number = ?, synced = 1 WHERE invoice_id = ?");
    u.bind(1, static_cast<std::int64_t>(n));
    u.bind(2, id);
    u.exec();
    log_line("[Repair]   " + id.substr(0, 8) + " -> #" + std::to_string(n));
}

// Asked again just before each later write, because the document may have been deleted or changed
// owner since the pending list was read.
bool still_made_here(store::Db& db, const std::string& id) {
    SQLite::Statement q(db, "SELECT 1 FROM invoices WHERE invoice_id = ? AND from_mobile = 0");
    q.bind(1, id);
    return q.executeStep();
}

// An empty callback or function is simply skipped, and an exception from `post` is swallowed, so a
// failed hand-over cannot escape from the background thread's task.
void post_quietly(const PostFn& post, std::function<void()> fn) {
    if (!post || !fn) return;
    try {
        post(std::move(fn));
    } catch (...) {
    }
}

}  // namespace

void _repair_pending_invoice_numbers(SyncEngine& engine) {
    try {
        store::DbPtr db = engine.open_db();
        const ApiClient& client = engine.client();
        NumbersResult map = client.api_invoice_numbers();
        if (map.status != 200) {
            // Status 0 carries its reason in map.error, so it goes to the handler below as an
            // exception; another status than 200 is logged by number and ends the repair.
            if (map.status == 0) throw std::runtime_error(map.error);
            log_line("[Repair] Server returned " + std::to_string(map.status));
            return;
        }
        if (!map.ok) throw std::runtime_error(map.error);
        log_line("[Repair] Server has " + std::to_string(map.numbers.size()) + " assigned numbers");

        std::vector<std::string> pending;
        std::unordered_set<std::string> made_here;
        {
            // The inner block ends the SELECT before the write groups begin; the ids are copied
            // out, so the updates do not change rows under an open cursor.
            SQLite::Statement q(*db,
                                "SELECT invoice_id, from_mobile FROM invoices"
                                " WHERE invoice_number = 0 OR invoice_number IS NULL ORDER BY rowid");
            while (q.executeStep()) {
                pending.push_back(q.getColumn(0).getString());
                if (q.getColumn(1).getInt() == 0) made_here.insert(pending.back());
            }
        }
        if (pending.empty()) {
            log_line("[Repair] No pending invoices.");
            return;
        }
        std::vector<std::string> missing;
        int fixed = 0;
        {
            store::WriteGroup g(*db);
            for (const std::string& id : pending) {
                auto it = map.numbers.find(id);
                // Zero or a negative number counts as not assigned. With pending A, B and C,
                // numbers {A: 17, B: 0} and only B made here, A gets 17, B goes to `missing` and C
                // is left alone.
                if (it != map.numbers.end() && it->second > 0) {
                    set_number(*db, id, it->second);
                    ++fixed;
                } else if (made_here.count(id)) {
                    // Only this computer's documents are sent again: another
                    // device's draft, built from a stale copy here and marked
                    // final, would be numbered by the service.
                    missing.push_back(id);
                }
            }
            // Committed before the push, so numbers already found stay even if a later step
            // throws.
            g.commit();
        }
        log_line("[Repair] Fixed " + std::to_string(fixed) + " invoices.");
        if (missing.empty()) return;

        log_line("[Repair] " + std::to_string(missing.size()) +
                 " still missing — pushing to server...");
        {
            store::WriteGroup g(*db);
            for (const std::string& id : missing) {
                if (!still_made_here(*db, id)) continue;
                enqueue(*db, "invoice", "upsert", repair_invoice_payload(load_invoice_fields(*db, id)));
            }
            g.commit();
        }
        engine._flush();
        engine._pull();
        // The results of the flush and the pull are not examined here; this second answer alone
        // decides which documents get a number, and the others stay pending for a later run.
        NumbersResult again = client.api_invoice_numbers();
        if (again.status != 200) {
            if (again.status == 0) throw std::runtime_error(again.error);
            return;
        }
        if (!again.ok) throw std::runtime_error(again.error);
        store::WriteGroup g(*db);
        for (const std::string& id : missing) {
            auto it = again.numbers.find(id);
            if (it != again.numbers.end() && it->second > 0 && still_made_here(*db, id))
                set_number(*db, id, it->second);
        }
        g.commit();
    } catch (const std::exception& e) {
        log_line(std::string("[Repair] Error: ") + e.what() + " (" + error_details(e) + ")");
    }
}

void _startup_sync(SyncEngine& engine, const PostFn& post, std::function<void()> apply_sync,
                   const std::function<void(std::size_t)>& progress) {
    try {
        std::string err;
        // A pull that reports failure is only logged and the repair still runs, whereas a thrown
        // exception skips the repair.
        if (!engine.force_pull_from_zero(&err, progress)) log_line("[Sync] startup sync error: " + err);
        _repair_pending_invoice_numbers(engine);
    } catch (const std::exception& e) {
        log_line(std::string("[Sync] startup sync error: ") + e.what());
    }
    post_quietly(post, std::move(apply_sync));
}

void _sync_now_background(SyncEngine& engine, const PostFn& post,
                          std::function<void()> apply_sync) {
    try {
        std::string err;
        // Each step runs only if the one before it succeeded: a failed flush means no pull, and a
        // failed pull means no repair.
        if (!engine._flush(&err)) {
            log_line("[Sync] background sync error: " + err);
        } else if (!engine._pull(&err)) {
            log_line("[Sync] background sync error: " + err);
        } else {
            _repair_pending_invoice_numbers(engine);
        }
    } catch (const std::exception& e) {
        log_line(std::string("[Sync] background sync error: ") + e.what());
    }
    // Outside the try block, so the interface is asked to refresh after a failed sync too.
    post_quietly(post, std::move(apply_sync));
}

}  // namespace velmora::sync
