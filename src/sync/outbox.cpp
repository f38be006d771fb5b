// The outbox's queue operations, and the push step that sends its head and
// moves aside the events the service refuses.
#include "sync/outbox.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/marks.h"
#include "store/sync_queue.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/pending_deletes.h"
#include "sync/pull.h"
#include "sync/record_key.h"

namespace velmora::sync {

std::string enqueue(store::Db& db, const std::string& entity, const std::string& action,
                    const Json& payload) {
    return enqueue(db, entity, action, payload, store::new_uuid());
}

std::string enqueue(store::Db& db, const std::string& entity, const std::string& action,
                    const Json& payload, const std::string& id) {
    // The change comes after every event applied here so far.
    auto q = db.cached(
        "INSERT OR IGNORE INTO outbox (event_id, entity, action, payload, created_at, record_key,"
        " mark) VALUES (?, ?, ?, ?, ?, ?, ?)");
    q->bind(1, id);
    q->bind(2, entity);
    q->bind(3, action);
    q->bind(4, payload.dump());
    q->bind(5, store::now_iso());
    q->bind(6, record_key(entity, action, payload));
    q->bind(7, static_cast<std::int64_t>(store::get_high_water(db)));
    q->exec();
    return id;
}

void drop_queued_document_events(store::Db& db, const std::string& invoice_id) {
    auto q = db.cached(
        "DELETE FROM outbox WHERE entity IN ('invoice', 'invoice_item') AND json_valid(payload)"
        " AND json_extract(payload, '$.invoice_id') = ?");
    q->bind(1, invoice_id);
    q->exec();
}

bool has_queued_document_events(store::Db& db, const std::string& invoice_id) {
    auto q = db.cached(
        "SELECT 1 FROM outbox WHERE entity IN ('invoice', 'invoice_item') AND json_valid(payload)"
        " AND json_extract(payload, '$.invoice_id') = ? LIMIT 1");
    q->bind(1, invoice_id);
    return q->executeStep();
}

namespace {
constexpr const char* kCustomerEvents =
    " FROM outbox WHERE json_valid(payload) AND ((entity = 'customer' AND"
    " json_extract(payload, '$.customer_id') = ?1) OR (entity IN ('invoice', 'invoice_item') AND"
    " (json_extract(payload, '$.customer_id') = ?1 OR json_extract(payload, '$.invoice_id') IN"
    " (SELECT invoice_id FROM invoices WHERE customer_id = ?1))))";
}  // namespace

void drop_queued_customer_events(store::Db& db, const std::string& customer_id) {
    auto q = db.cached(std::string("DELETE") + kCustomerEvents);
    q->bind(1, customer_id);
    q->exec();
}

bool has_queued_customer_events(store::Db& db, const std::string& customer_id) {
    auto q = db.cached(std::string("SELECT 1") + kCustomerEvents + " LIMIT 1");
    q->bind(1, customer_id);
    return q->executeStep();
}

namespace {

struct QueuedRow {
    std::int64_t id = 0;
    std::string event_id, entity, action;
    Json payload;
    std::string record_key;
    std::int64_t mark = 0;
};

// A refusal for good: the service read the batch and answered 400 or 422
// in JSON. Anything else (a proxy's page, 5xx, 401, 429...) is retried.
bool refused_for_good(const CallResult& r) {
    return (r.status == 400 || r.status == 422) && !r.body.is_null();
}

constexpr std::size_t kRejectedAnswerMax = 4000;

// One push step's sending of the head of the outbox.
struct PushPass {
    PushPass(store::Db& d, const ApiClient& c, std::string dev, const std::vector<QueuedRow>& r)
        : db(d), client(c), device(std::move(dev)), rows(r) {}

    store::Db& db;
    const ApiClient& client;
    std::string device;
    const std::vector<QueuedRow>& rows;
    long failed_status = -1;  // status of the failure that stopped the pass
    std::string error;
    bool probed = false;      // an empty batch was taken this pass
    std::optional<CallResult> request_refused;

    // After the first refusal of a pass: an empty batch from this device.
    // Refused too, the service refuses the request (device, account...),
    // not an event, and nothing may be moved aside for it.
    bool events_at_fault() {
        if (probed) return true;
        CallResult r = client.api_push(device, Json::array());
        if (r.ok) {
            probed = true;
            return true;
        }
        failed_status = r.status;
        if (refused_for_good(r)) {
            error = "the service refused the push itself (HTTP " + std::to_string(r.status) +
                    "), not one of its events";
            request_refused = std::move(r);
        } else {
            error = r.error;
        }
        return false;
    }

    // Once no change of the record is queued, the upserts pulled while one
    // was: with the service's number of the change they go through the
    // marks (the later ones are applied); without it they are dropped.
    void settle_kept(const std::string& key, bool numbered) {
        if (store::has_queued_change(db, key)) return;
        std::vector<store::KeptUpsert> kept = store::take_kept_upserts(db, key);
        if (kept.empty()) return;
        if (!numbered) {
            log_line("[Sync] Dropped " + std::to_string(kept.size()) + " pulled upsert(s) of " + key +
                     ": the own change sent after them is the record's value");
            return;
        }
        apply_kept_upserts(db, kept);
    }

    // Sends rows [b, e) as one batch. A refused batch is sent again in
    // halves (once an empty batch was taken) until each refused event is
    // alone; that one is moved aside and the rest goes on. False when a
    // failure that is retried, or a refusal of the request, stops the pass.
    bool send(std::size_t b, std::size_t e) {
        Json events = Json::array();
        for (std::size_t i = b; i < e; ++i) {
            Json ev = Json::object();
            ev["event_id"] = rows[i].event_id;
            ev["seq"] = static_cast<std::int64_t>(i - b);
            ev["entity"] = rows[i].entity;
            ev["action"] = rows[i].action;
            ev["payload"] = rows[i].payload;
            events.push_back(std::move(ev));
        }
        CallResult r = client.api_push(device, events);
        if (r.ok) {
            // The service's own numbers for the events, when it gives them;
            // else the last number its batch reached, which no event of
            // another device stored after the batch can have.
            const Json* seqs = nullptr;
            std::optional<std::int64_t> batch_last;
            if (r.body.is_object()) {
                auto it = r.body.find("seqs");
                if (it != r.body.end() && it->is_object()) seqs = &*it;
                auto last = r.body.find("last_seq");
                if (last != r.body.end() && last->is_number_integer() && last->get<std::int64_t>() > 0)
                    batch_last = last->get<std::int64_t>();
            }
            store::WriteGroup wg(db);
            auto del = db.cached("DELETE FROM outbox WHERE id = ?");
            // Each record once, in batch order (a document's lines all name it).
            std::vector<std::pair<std::string, bool>> settled;  // record, numbered by the service
            std::unordered_set<std::string> seen;
            auto settle_later = [&](std::string key, bool numbered) {
                if (seen.insert(key).second) settled.emplace_back(std::move(key), numbered);
            };
            for (std::size_t i = b; i < e; ++i) {
                del->bind(1, rows[i].id);
                del->exec();
                del->reset();
                const std::string& key = rows[i].record_key;
                if (key.empty()) continue;
                // Without the service's number: stored after every event
                // pulled here so far.
                std::int64_t mark = std::max(rows[i].mark, store::get_high_water(db));
                bool numbered = false;
                if (seqs) {
                    auto s = seqs->find(rows[i].event_id);
                    if (s != seqs->end() && s->is_number_integer()) {
                        mark = s->get<std::int64_t>();
                        numbered = true;
                    }
                }
                if (!numbered && batch_last) {
                    mark = std::max(mark, *batch_last);
                    numbered = true;
                }
                store::raise_record_mark(db, key, mark);
                if (auto ids = rows[i].payload.find("item_ids");
                    ids != rows[i].payload.end() && ids->is_array())
                    store::raise_record_mark(db, lines_key(key), mark);
                settle_later(key, numbered);
                // A line's document waits for its last queued line.
                if (key.rfind("line:", 0) == 0) {
                    auto doc = rows[i].payload.find("invoice_id");
                    if (doc != rows[i].payload.end() && doc->is_string())
                        settle_later("invoice:" + doc->get<std::string>(), numbered);
                }
            }
            for (const auto& [key, numbered] : settled) settle_kept(key, numbered);
            wg.commit();
            return true;
        }
        if (!refused_for_good(r)) {
            error = r.error;
            failed_status = r.status;
            return false;
        }
        if (!events_at_fault()) return false;
        if (e - b == 1) {
            store::WriteGroup wg(db);
            store::reject_outbox_event(db, rows[b].id, static_cast<int>(r.status),
                                       r.text.substr(0, kRejectedAnswerMax));
            // Set aside, the change no longer counts: the record takes what
            // was pulled meanwhile.
            const std::string& key = rows[b].record_key;
            if (!key.empty()) settle_kept(key, true);
            if (key.rfind("line:", 0) == 0) {
                auto doc = rows[b].payload.find("invoice_id");
                if (doc != rows[b].payload.end() && doc->is_string())
                    settle_kept("invoice:" + doc->get<std::string>(), true);
            }
            wg.commit();
            log_line("[Sync] Push rejected: " + rows[b].event_id);
            return true;
        }
        const std::size_t mid = b + (e - b) / 2;
        return send(b, mid) && send(mid, e);
    }
};

}  // namespace

bool SyncEngine::push_step(std::string* error, std::size_t* sent) {
    std::lock_guard<std::mutex> g(lock_);
    try {
        store::DbPtr db = open_db();
        std::vector<QueuedRow> queued;
        {
            SQLite::Statement q(*db,
                                "SELECT id, event_id, entity, action, payload, record_key, mark FROM outbox"
                                " ORDER BY id LIMIT " +
                                    std::to_string(kPushBatchSize));
            while (q.executeStep()) {
                Json payload = Json::parse(q.getColumn(4).getString(), nullptr, false);
                if (payload.is_discarded()) continue;  // stays queued, never sent
                QueuedRow row;
                row.id = q.getColumn(0).getInt64();
                row.event_id = q.getColumn(1).getString();
                row.entity = q.getColumn(2).getString();
                row.action = q.getColumn(3).getString();
                row.payload = std::move(payload);
                row.record_key = q.getColumn(5).getString();
                row.mark = q.getColumn(6).getInt64();
                queued.push_back(std::move(row));
            }
        }
        PushPass pass(*db, client_, current_device_id(*db), queued);
        const bool pushed = queued.empty() || pass.send(0, queued.size());
        if (pass.request_refused) {
            const std::string answer = pass.request_refused->text.substr(0, kRejectedAnswerMax);
            log_line("[Sync] Push refused as a whole (HTTP " +
                     std::to_string(pass.request_refused->status) + "): " + answer +
                     "; every event stays queued");
            note_request_refusal(pass.request_refused->status, answer);
        }
        // Deletes the service has not confirmed go after the queued events;
        // with no answer at all from the service they wait for the next pass.
        if (pass.failed_status != 0) send_pending_deletes(*db, client_);
        if (!pushed) throw std::runtime_error(pass.error);
        if (sent) *sent = queued.size();
        return true;
    } catch (const std::exception& e) {
        log_line(std::string("[Sync] Push failed: ") + e.what());
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace velmora::sync
