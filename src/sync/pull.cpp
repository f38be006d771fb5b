// The pull step: pages asked for one ahead, events applied a chunk per
// transaction, items held back until their document is stored, and the
// position stored with each page's last commit.
#include "sync/pull.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "platform/memory.h"
#include "store/records.h"
#include "store/sync_queue.h"
#include "sync/dispatch.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/merge.h"
#include "sync/merge_util.h"
#include "sync/payload.h"
#include "sync/pull_reader.h"

namespace velmora::sync {

namespace detail {

// One pull step over its pages.
struct PullPass {
    std::vector<PulledEvent> held;  // items whose document is not stored yet
    bool changed = false;           // an event was recognised
    std::size_t received = 0;       // events of the pages so far
};

// Applies one page and stores the position with its last commit; returns
// the highest seq of the page (at least `since`). On the last page held
// items are applied whatever their document.
std::int64_t apply_pull_page(store::Db& db, const PullPage& page, std::int64_t since,
                             std::size_t chunk_size, PullPass& pass, bool last_page);

std::int64_t read_seq(const Payload& e) {
    namespace dom = simdjson::dom;
    auto v = e.find("seq");
    if (!v) return 0;
    switch (v->type()) {
        case dom::element_type::NULL_VALUE:
            return 0;
        case dom::element_type::INT64:
        case dom::element_type::UINT64:
            return e.whole("seq");
        case dom::element_type::DOUBLE:
            if (auto n = exact_integer(static_cast<double>(*v))) return *n;
            break;
        case dom::element_type::STRING:
            return e.whole("seq");
        default:
            break;
    }
    throw std::invalid_argument("event seq is not a whole number: " + to_json(*v).dump());
}

// The position a page reaches (its highest readable seq, at least
// `since`), as applying it gives, without applying it.
std::int64_t page_reach(const PullPage& page, std::int64_t since) {
    std::int64_t pos = since;
    for (simdjson::dom::element el : page.events) {
        if (!el.is_object()) continue;
        try {
            pos = std::max(pos, read_seq(Payload(el)));
        } catch (const std::invalid_argument&) {
        }
    }
    return pos;
}

std::string read_name(const Payload& e, const char* key) {
    auto v = e.find(key);
    if (!v || v->is_null()) return "";
    if (!v->is_string()) throw std::invalid_argument(std::string("event ") + key + " is not text");
    return std::string(std::string_view(*v));
}

}  // namespace detail

using detail::Kind;
using detail::PulledEvent;

bool SyncEngine::_pull(std::string* error) {
    std::lock_guard<std::mutex> g(lock_);
    return pull_locked(error);
}

bool SyncEngine::pull_locked(std::string* error, const std::function<void(std::size_t)>& progress) {
    std::string details;
    try {
        store::DbPtr db = open_db();
        // A page and its position commit together; should the machine lose
        // power before the system writes them out, the pull asks for them
        // again. So the pages need no wait for the disk at each commit.
        db->exec("PRAGMA synchronous=NORMAL");
        const std::string device = current_device_id(*db);
        const std::int64_t page = static_cast<std::int64_t>(cfg_.pull_page);
        std::int64_t cursor = store::get_last_seq(*db);
        platform::keep_large_blocks_apart();
        detail::PullPass pass;
        // The next page is asked for while this one is applied; where it
        // starts is known from this page's text.
        std::future<PullResult> ahead;
        std::int64_t ahead_since = -1;
        for (bool first = true;; first = false) {
            log_line("[Sync] Pulling since seq=" + std::to_string(cursor));
            PullResult r;
            if (ahead.valid() && ahead_since == cursor) {
                r = ahead.get();
            } else {
                if (ahead.valid()) ahead.wait();
                r = client_.api_pull(device, cursor, page);
            }
            if (!r.ok) {
                details = r.status ? "status " + std::to_string(r.status) : "no answer from server";
                throw std::runtime_error(r.error);
            }
            const PullPage none;
            const PullPage& got = r.page ? *r.page : none;
            const std::size_t count = got.events.size();
            log_line("[Sync] Got " + std::to_string(count) + " events from server");
            if (count == 0) {
                if (first) log_line("[Sync] No new events.");
                // Items held back for a later page get their last chance.
                if (!pass.held.empty()) detail::apply_pull_page(*db, none, cursor, cfg_.apply_chunk, pass, true);
                break;
            }
            // Without has_more, a full page means there may be more; a
            // service that ignores the limit answers everything at once.
            const bool more = r.has_more ? *r.has_more
                                         : page > 0 && static_cast<std::int64_t>(count) == page;
            const std::int64_t next = detail::page_reach(got, cursor);
            if (more && next > cursor) {
                ahead_since = next;
                ahead = std::async(std::launch::async,
                                   [this, &device, next, page] { return client_.api_pull(device, next, page); });
            }
            const std::int64_t reached =
                detail::apply_pull_page(*db, got, cursor, cfg_.apply_chunk, pass, !more);
            report_progress(pass.received, progress);
            if (!more) break;
            if (reached <= cursor) {
                // A page that does not move on would be asked for forever.
                detail::apply_pull_page(*db, none, cursor, cfg_.apply_chunk, pass, true);
                break;
            }
            cursor = reached;
        }
        if (pass.changed) {
            std::function<void()> cb;
            {
                std::lock_guard<std::mutex> cg(cb_mu_);
                cb = on_change_;
            }
            if (cb) {
                try {
                    cb();
                } catch (...) {
                }
            }
        }
        return true;
    } catch (const std::exception& e) {
        log_line(std::string("[Sync] Pull failed: ") + e.what());
        log_line("[Sync]   details: " + (details.empty() ? error_details(e) : details));
        if (error) *error = e.what();
        return false;
    }
}

void SyncEngine::set_on_progress(std::function<void(std::size_t)> cb) {
    std::lock_guard<std::mutex> g(cb_mu_);
    on_progress_ = std::move(cb);
}

void SyncEngine::report_progress(std::size_t received,
                                 const std::function<void(std::size_t)>& progress) {
    std::function<void(std::size_t)> cb;
    {
        std::lock_guard<std::mutex> g(cb_mu_);
        cb = on_progress_;
    }
    const std::function<void(std::size_t)>* listeners[] = {&progress, &cb};
    for (const auto* f : listeners) {
        if (!*f) continue;
        try {
            (*f)(received);
        } catch (...) {
        }
    }
}

namespace detail {

// Records deleted here whose server delete is not confirmed yet: pulled
// upserts must not bring them back.
struct PendingDeletes {
    std::unordered_set<std::string> invoices, customers;

    explicit PendingDeletes(store::Db& db)
        : invoices(store::pending_delete_ids(db, store::kDeleteInvoice)),
          customers(store::pending_delete_ids(db, store::kDeleteCustomer)) {}

    // The pending id an event would bring back, or nullptr.
    const char* blocks(const PulledEvent& ev, std::string& id) const {
        if (invoices.empty() && customers.empty()) return nullptr;
        auto in = [&](const std::unordered_set<std::string>& set, std::string v) {
            if (v.empty() || !set.count(v)) return false;
            id = std::move(v);
            return true;
        };
        const Payload& p = ev.payload;
        switch (ev.kind) {
            case Kind::Invoice:
                if (in(invoices, p.text("invoice_id"))) return "document";
                if (in(customers, store::trim(p.text("customer_id")))) return "customer";
                return nullptr;
            case Kind::Item:
                return in(invoices, p.first_text({"invoice_id", "parent_id"})) ? "document"
                                                                               : nullptr;
            case Kind::Customer:
            case Kind::Vehicle:
                return in(customers, store::trim(p.text("customer_id"))) ? "customer"
                                                                         : nullptr;
            default:
                return nullptr;
        }
    }
};

bool document_stored(store::Db& db, const PulledEvent& item, const PageDocuments& stored_now) {
    const std::string doc = item.payload.first_text({"invoice_id", "parent_id"});
    if (doc.empty()) return true;  // the rule logs its SKIP line
    if (stored_now.count(doc)) return true;
    auto q = db.cached("SELECT 1 FROM invoices WHERE invoice_id = ?");
    q->bindNoCopy(1, doc);
    return q->executeStep();
}

bool apply_events(store::Db& db, std::vector<PulledEvent>& events, std::int64_t& pos,
                  std::optional<store::WriteGroup>& chunk, std::size_t chunk_size,
                  std::vector<PulledEvent>& held, bool last_page) {
    bool changed = false;
    const PendingDeletes pending(db);
    PageDocuments stored_docs;
    std::vector<PulledEvent*> items;
    // Events go in transactions of apply_chunk events; the last transaction
    // is left open for the caller.
    std::size_t in_chunk = 0;
    auto apply = [&](PulledEvent& ev) {
        std::string held;
        if (const char* what = pending.blocks(ev, held)) {
            log_line("[Sync] Skipped " + ev.entity + "/" + ev.action + ": the " + what + " " +
                     held + " is deleted here and its server delete is pending");
            return;
        }
        if (!chunk) chunk.emplace(db);
        try {
            // A rule that fails leaves nothing of its event written (its
            // savepoint, a single statement, or writes ordered so that only
            // the first can be refused), so the event is skipped alone.
            dispatch(db, ev, stored_docs);
        } catch (const std::exception& e) {
            // The database failing is not the event's fault: skipping the
            // event would move the position past it and lose it for good.
            if (is_database_failure(e)) throw;
            const char* prefix = merge_failure_prefix(ev.entity);
            std::string line = prefix ? std::string(prefix)
                                      : "[Sync] " + ev.entity + "/" + ev.action + " apply FAILED: ";
            log_line(line + e.what() + " (" + error_details(e) + ")");
        }
        if (++in_chunk >= chunk_size) {
            chunk->commit();
            chunk.reset();
            in_chunk = 0;
        }
    };
    for (PulledEvent& ev : events) {
        // Built in place: this line is formatted for every event of a pull.
        std::string line = "[Sync]   seq=";
        line += std::to_string(ev.seq);
        line += ' ';
        line += ev.entity;
        line += '/';
        line += ev.action;
        line += " keys=";
        line += ev.raw ? json_type_name(*ev.raw) : ev.payload.keys();
        log_line(line);
        if (ev.raw) {
            // A payload sent as JSON text is read from that text; any other
            // kind of value is an empty object.
            if (ev.raw->is_string()) {
                Json d = Json::parse(std::string_view(*ev.raw), nullptr, false);
                if (!d.is_discarded() && d.is_object()) ev.own = own_json(d.dump());
            }
            ev.payload = ev.own ? Payload(ev.own->root()) : Payload();
            ev.raw.reset();
        }
        if (ev.kind != Kind::Other) changed = true;
        if (ev.kind == Kind::Item)
            items.push_back(&ev);
        else if (ev.kind != Kind::Other)
            apply(ev);
        if (ev.seq > pos) pos = ev.seq;
    }
    // Items last: their document may come later in the same answer, or on a
    // later page of the same pass. Held items go first, so the events of one
    // line keep their order.
    std::vector<PulledEvent> still_held;
    for (PulledEvent& ev : held) {
        if (last_page || document_stored(db, ev, stored_docs))
            apply(ev);
        else
            still_held.push_back(std::move(ev));
    }
    for (PulledEvent* ev : items) {
        if (last_page || document_stored(db, *ev, stored_docs)) {
            apply(*ev);
        } else {
            ev->own_payload();  // the page goes before the item is applied
            still_held.push_back(std::move(*ev));
        }
    }
    held = std::move(still_held);
    return changed;
}

}  // namespace detail

bool apply_pull_events(store::Db& db, Json& raw, std::int64_t since, std::size_t chunk_size) {
    return apply_pull_page_events(db, *page_of_events(raw), since, chunk_size);
}

bool apply_pull_page_events(store::Db& db, const PullPage& page, std::int64_t since,
                       std::size_t chunk_size) {
    detail::PullPass pass;
    detail::apply_pull_page(db, page, since, chunk_size, pass, true);
    return pass.changed;
}

std::int64_t detail::apply_pull_page(store::Db& db, const PullPage& page, std::int64_t since,
                                     std::size_t chunk_size, PullPass& pass, bool last_page) {
    if (chunk_size == 0) chunk_size = 1;
    std::vector<PulledEvent> events;
    events.reserve(page.events.size());
    std::int64_t pos = since;
    std::size_t index = 0;
    for (simdjson::dom::element el : page.events) {
        const std::size_t at = index++;
        // An event that cannot be read is skipped alone; a readable seq of
        // it still counts for the position.
        auto skip = [&](const std::string& why) {
            std::string shown = to_json(el).dump();
            if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
            log_line("[Sync] Skipped unreadable event #" + std::to_string(at) + " (" + why +
                     "): " + shown);
        };
        if (!el.is_object()) {
            skip("not a JSON object");
            continue;
        }
        const Payload e(el);
        PulledEvent pe;
        try {
            pe.seq = detail::read_seq(e);
        } catch (const std::invalid_argument&) {
            skip("seq is not a whole number");
            continue;
        }
        try {
            pe.entity = detail::read_name(e, "entity");
            pe.action = detail::read_name(e, "action");
        } catch (const std::invalid_argument& ex) {
            skip(ex.what());
            if (pe.seq > pos) pos = pe.seq;
            continue;
        }
        auto pl = e.find("payload");
        if (pl && pl->is_object())
            pe.payload = Payload(*pl);
        else if (pl && !pl->is_null())
            pe.raw = *pl;
        pe.kind = detail::classify(pe.entity, pe.action);
        events.push_back(std::move(pe));
    }
    std::optional<store::WriteGroup> chunk;
    if (detail::apply_events(db, events, pos, chunk, chunk_size, pass.held, last_page))
        pass.changed = true;
    pass.received += page.events.size();
    // The position goes with the last commit: a crash before it leaves the
    // old position, and the events are applied again. It never passes an
    // item still held back.
    std::int64_t stored = pos;
    for (const PulledEvent& h : pass.held) stored = std::min(stored, h.seq - 1);
    if (!chunk) chunk.emplace(db);
    store::set_last_seq(db, stored);
    chunk->commit();
    return pos;
}

}  // namespace velmora::sync
