// The pull step: pages asked for one ahead, events applied a chunk per
// transaction, items held back until their document is stored, and the
// position stored with each page's last commit.
#include "sync/pull.h"

#include <algorithm>
#include <deque>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/json_read.h"
#include "platform/memory.h"
#include "store/marks.h"
#include "store/records.h"
#include "store/sync_queue.h"
#include "store/test_result.h"
#include "sync/dispatch.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/merge.h"
#include "sync/merge_util.h"
#include "sync/payload.h"
#include "sync/pull_reader.h"
#include "sync/record_key.h"

namespace velmora::sync {

namespace detail {

// An item waiting for its document.
struct HeldItem {
    PulledEvent ev;
    std::size_t index = 0;  // among the pass's events
    std::int64_t floor = 0;  // a pull from here gets it again
    std::string doc, line;  // its document; its own id, empty when it has none
};

// One pull step over its pages.
struct PullPass {
    std::int64_t start = 0;  // the position the pass began at
    std::deque<HeldItem> held;  // in the order of their events
    std::unordered_map<std::string, std::size_t> held_docs, held_lines;  // held items per id
    std::size_t window = kHeldItemWindow;
    const PassCut* cut = nullptr;  // a test's breaks
    bool changed = false;          // an event was recognised
    PassChanges changes;           // what the applied events wrote
    std::size_t received = 0;      // events of the pages so far
    std::size_t next_index = 0;    // the first event whose due work is not done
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

bool SyncEngine::pull_locked(std::string* error, const std::function<void(std::size_t)>& progress) {
    std::string details;
    detail::PullPass pass;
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
        pass.start = cursor;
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
        if (pass.changed) report_changes(*db, std::move(pass.changes));
        return true;
    } catch (const std::exception& e) {
        // Pages committed before the failure are shown after the next pass.
        keep_unreported(std::move(pass.changes));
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

std::string item_document(const PulledEvent& ev) {
    return ev.payload.first_text({"invoice_id", "parent_id"});
}

std::string shown_id(const std::string& id) { return id.empty() ? std::string("NONE") : first8(id); }

// Applies a pass's events in their order, a transaction per `chunk_size`
// events. An item whose document is not stored yet waits for it, at most
// `window` events; whatever cuts the events into pages and transactions, the
// store ends the same.
class Applier {
public:
    Applier(store::Db& db, PullPass& pass, std::optional<store::WriteGroup>& chunk,
            std::size_t chunk_size)
        : db_(db), pass_(pass), chunk_(chunk), chunk_size_(chunk_size) {}

    // Everything due before the event at `index` (of the pass's events,
    // readable or not): a test's break, and the items whose window ended.
    // Each index is seen once, so a page's end and the next page's first
    // event do the same as one answer.
    void before(std::size_t index) {
        for (; pass_.next_index <= index; ++pass_.next_index) {
            if (pass_.cut && !pass_.cut->breaks.empty()) take_break(pass_.next_index);
            settle_older_than(pass_.next_index);
        }
    }

    // `reached`: the position of the events before this one.
    void event(PulledEvent& ev, std::size_t index, std::int64_t reached) {
        before(index);
        if (ev.kind == Kind::Item) {
            item(ev, index, reached);
        } else if (ev.kind != Kind::Other) {
            apply(ev);
            if (ev.kind == Kind::Invoice)
                release(ev.payload.text("invoice_id"), ev.payload);
            else if (ev.kind == Kind::InvoiceDelete)
                drop_deleted(ev.payload.text("invoice_id"));
        }
    }

    // The end of the pass: held items get their last chance.
    void settle_all() {
        while (!pass_.held.empty()) settle_front();
    }

private:
    // What was read of the database holds only within one transaction:
    // between two, a save made here may have changed any of it.
    const PendingDeletes& pending() {
        if (!pending_) pending_.emplace(db_);
        return *pending_;
    }
    void committed() {
        docs_.clear();
        pending_.reset();
        own_.reset();
    }

    // This computer's own changes: records queued, and marks of the sent.
    struct OwnChanges {
        std::unordered_set<std::string> queued;
        std::unordered_map<std::string, std::int64_t> marks;
        explicit OwnChanges(store::Db& db)
            : queued(store::queued_record_keys(db)), marks(store::record_marks(db)) {}
    };
    const OwnChanges& own() {
        if (!own_) own_.emplace(db_);
        return *own_;
    }

    void keep(const PulledEvent& ev, const std::string& key) {
        if (!chunk_) chunk_.emplace(db_);
        store::KeptUpsert k;
        k.key = key;
        k.seq = ev.seq;
        k.entity = ev.entity;
        k.action = ev.action;
        k.payload = ev.payload.dump();
        store::keep_upsert(db_, k);
        log_line("[Sync] KEPT until the own change is sent — " + key + " seq=" + std::to_string(ev.seq));
    }

    std::optional<std::int64_t> mark_of(const std::string& key) {
        const OwnChanges& o = own();
        auto m = o.marks.find(key);
        if (m == o.marks.end()) return std::nullopt;
        return m->second;
    }

    // False when the event is not to be applied: older than the record's
    // own change, or kept aside while that change is queued. A line is
    // older than its own change and than its document's last save here
    // (which listed the lines it kept).
    bool against_own_change(PulledEvent& ev) {
        if (ev.kind != Kind::Customer && ev.kind != Kind::Service && ev.kind != Kind::Invoice &&
            ev.kind != Kind::Item && ev.kind != Kind::Account)
            return true;
        const OwnChanges& o = own();
        if (o.queued.empty() && o.marks.empty()) return true;
        auto text = [&](const char* k) { return ev.payload.text(k); };
        const std::string key = record_key(ev.entity, ev.action, text);
        const std::string doc = ev.kind == Kind::Item ? document_key(text) : std::string();
        // A line waits with its document, so that the push settles the
        // document's events together, in the order they came.
        for (const std::string* k : {&doc, &key}) {
            if (!k->empty() && o.queued.count(*k)) {
                keep(ev, doc.empty() ? *k : doc);
                return false;
            }
        }
        // A line against its own change and the last save here that listed
        // its document's lines; a change of the document's fields alone (a
        // number repair) says nothing of its lines, unless nothing else here
        // does.
        const std::string lines = doc.empty() ? std::string() : lines_key(doc);
        std::optional<std::int64_t> mark;
        for (const std::string* k : {&key, &lines})
            if (!k->empty())
                if (auto m = mark_of(*k)) mark = std::max(mark.value_or(*m), *m);
        if (!mark && !doc.empty()) mark = mark_of(doc);
        if (!mark) return true;
        if (ev.seq <= *mark) {
            if (ev.kind == Kind::Invoice) {
                // The service's number and a final status come from any event
                // of a document made here; the lines it leaves out go unless
                // changed here since.
                ev.older_than_own = true;
                if (made_here(ev.payload.text("invoice_id")))
                    log_line("[Sync] Older than own change — " + key + " seq=" + std::to_string(ev.seq) +
                             " mark=" + std::to_string(*mark) + ": its number and final status only");
                else
                    log_line("[Sync] SKIP older than own change — " + key + " seq=" + std::to_string(ev.seq) +
                             " mark=" + std::to_string(*mark));
                return true;
            }
            log_line("[Sync] SKIP older than own change — " + (key.empty() ? doc : key) +
                     " seq=" + std::to_string(ev.seq) + " mark=" + std::to_string(*mark));
            return false;
        }
        ev.later_than_own = true;
        return true;
    }

    void commit_open() {
        if (!chunk_) return;
        settle_results();
        chunk_->commit();
        chunk_.reset();
        in_chunk_ = 0;
        committed();
    }

    void take_break(std::size_t index) {
        const auto& breaks = pass_.cut->breaks;
        if (!std::binary_search(breaks.begin(), breaks.end(), index)) return;
        commit_open();
        committed();  // also when nothing was open
        if (pass_.cut->at_break) pass_.cut->at_break(index);
    }

public:
    // Before the open chunk commits: a document's result from its lines,
    // once for all the lines the chunk applied to it.
    void settle_results() {
        for (const std::string& doc : unsettled_) store::settle_pulled_result(db_, doc);
        unsettled_.clear();
    }

    void apply(PulledEvent& ev) {
        std::string id;
        if (const char* what = pending().blocks(ev, id)) {
            log_line("[Sync] Skipped " + ev.entity + "/" + ev.action + ": the " + what + " " +
                     id + " is deleted here and its server delete is pending");
            return;
        }
        if (!against_own_change(ev)) return;
        if (!chunk_) chunk_.emplace(db_);
        try {
            // A rule that fails leaves nothing of its event written (its
            // savepoint, a single statement, or writes ordered so that only
            // the first can be refused), so the event is skipped alone.
            dispatch(db_, ev, docs_, &pass_.changes, &unsettled_);
        } catch (const std::exception& e) {
            // The database failing is not the event's fault: skipping the
            // event would move the position past it and lose it for good.
            if (is_database_failure(e)) throw;
            const char* prefix = merge_failure_prefix(ev.entity);
            std::string line = prefix ? std::string(prefix)
                                      : "[Sync] " + ev.entity + "/" + ev.action + " apply FAILED: ";
            log_line(line + e.what() + " (" + error_details(e) + ")");
        }
        if (++in_chunk_ >= chunk_size_) commit_open();
    }

private:
    bool made_here(const std::string& doc) {
        auto q = db_.cached("SELECT from_mobile FROM invoices WHERE invoice_id = ?");
        q->bindNoCopy(1, doc);
        return q->executeStep() && q->getColumn(0).getInt() == 0;
    }

    bool stored(const std::string& doc) {
        if (doc.empty()) return true;  // the rule logs its SKIP line
        if (docs_.count(doc)) return true;
        auto q = db_.cached("SELECT 1 FROM invoices WHERE invoice_id = ?");
        q->bindNoCopy(1, doc);
        return q->executeStep();
    }

    void item(PulledEvent& ev, std::size_t index, std::int64_t reached) {
        std::string id;
        if (pending().blocks(ev, id)) {
            apply(ev);  // logs the skip
            return;
        }
        std::string line = ev.payload.first_text({"id", "item_id"});
        // A later event of a line outdoes any earlier one still waiting.
        if (!line.empty() && pass_.held_lines.count(line)) drop_line(line);
        std::string doc = item_document(ev);
        if (stored(doc)) {
            apply(ev);
            return;
        }
        ev.own_payload();  // the page goes before the item is applied
        ++pass_.held_docs[doc];
        if (!line.empty()) ++pass_.held_lines[line];
        // An item without a seq is found again by the position before it.
        const std::int64_t floor = ev.seq > 0 ? ev.seq - 1 : reached;
        pass_.held.push_back(HeldItem{std::move(ev), index, floor, std::move(doc), std::move(line)});
    }

    void forget(const HeldItem& h) {
        auto d = pass_.held_docs.find(h.doc);
        if (d != pass_.held_docs.end() && --d->second == 0) pass_.held_docs.erase(d);
        if (h.line.empty()) return;
        auto l = pass_.held_lines.find(h.line);
        if (l != pass_.held_lines.end() && --l->second == 0) pass_.held_lines.erase(l);
    }

    // Takes out the held items `pick` chooses, in their order.
    template <class Pick>
    std::vector<HeldItem> take(Pick pick) {
        std::vector<HeldItem> out;
        auto& held = pass_.held;
        auto keep = held.begin();
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (pick(*it)) {
                forget(*it);
                out.push_back(std::move(*it));
            } else {
                if (keep != it) *keep = std::move(*it);
                ++keep;
            }
        }
        held.erase(keep, held.end());
        return out;
    }

    void drop_line(const std::string& line) {
        for (HeldItem& h : take([&](const HeldItem& x) { return x.line == line; }))
            log_line("[Item] SKIP — a later event of the line came first: item_id=" +
                     first8(h.line) + " seq=" + std::to_string(h.ev.seq));
    }

    // The document is stored now: its waiting items follow at once.
    // A line the event's `item_ids` leaves out was removed after it.
    void release(const std::string& doc, const Payload& event) {
        if (doc.empty() || !pass_.held_docs.count(doc) || !stored(doc)) return;
        std::optional<std::unordered_set<std::string>> listed;
        if (auto ids = event.find("item_ids"); ids && ids->is_array()) {
            listed.emplace();
            for (simdjson::dom::element id : simdjson::dom::array(*ids))
                if (id.is_string()) listed->insert(std::string(std::string_view(id)));
        }
        for (HeldItem& h : take([&](const HeldItem& x) { return x.doc == doc; })) {
            if (listed && !listed->count(h.line)) {
                log_line("[Item] SKIP — line removed from its document: invoice=" + first8(doc) +
                         " item_id=" + shown_id(h.line) + " seq=" + std::to_string(h.ev.seq));
                continue;
            }
            apply(h.ev);
        }
    }

    // Deleted after them: the items are settled, never stored.
    void drop_deleted(const std::string& doc) {
        if (doc.empty() || !pass_.held_docs.count(doc)) return;
        for (HeldItem& h : take([&](const HeldItem& x) { return x.doc == doc; }))
            log_line("[Item] SKIP — document deleted: invoice=" + first8(doc) +
                     " item_id=" + shown_id(h.line) + " seq=" + std::to_string(h.ev.seq));
    }

    void settle_front() {
        HeldItem h = std::move(pass_.held.front());
        pass_.held.pop_front();
        forget(h);
        apply(h.ev);  // as for any missing document
    }

    void settle_older_than(std::size_t index) {
        while (!pass_.held.empty() && pass_.held.front().index + pass_.window < index) {
            const HeldItem& h = pass_.held.front();
            log_line("[Sync] Held item seq=" + std::to_string(h.ev.seq) + ": its document " +
                     first8(h.doc) + " did not come within " + std::to_string(pass_.window) +
                     " events");
            settle_front();
        }
    }

    store::Db& db_;
    PullPass& pass_;
    std::optional<store::WriteGroup>& chunk_;
    std::size_t chunk_size_;
    std::size_t in_chunk_ = 0;
    std::optional<PendingDeletes> pending_;
    std::optional<OwnChanges> own_;
    PageDocuments docs_;
    std::unordered_set<std::string> unsettled_;  // documents of the open chunk whose lines changed
};

}  // namespace detail

bool apply_pull_events(store::Db& db, Json& raw, std::int64_t since, std::size_t chunk_size) {
    return apply_pull_page_events(db, *page_of_events(raw), since, chunk_size);
}

bool apply_pull_page_events(store::Db& db, const PullPage& page, std::int64_t since,
                       std::size_t chunk_size) {
    detail::PullPass pass;
    pass.start = since;
    detail::apply_pull_page(db, page, since, chunk_size, pass, true);
    return pass.changed;
}

void apply_kept_upserts(store::Db& db, const std::vector<store::KeptUpsert>& kept) {
    detail::PullPass pass;
    std::optional<store::WriteGroup> chunk;
    detail::Applier applier(db, pass, chunk, std::numeric_limits<std::size_t>::max());
    for (const store::KeptUpsert& k : kept) {
        PulledEvent ev;
        ev.seq = k.seq;
        ev.entity = k.entity;
        ev.action = k.action;
        ev.kind = detail::classify(k.entity, k.action);
        ev.own = own_json(k.payload);
        ev.payload = ev.own ? Payload(ev.own->root()) : Payload();
        log_line("[Sync] Applying kept " + k.entity + "/" + k.action + " seq=" + std::to_string(k.seq));
        applier.apply(ev);
    }
    applier.settle_results();
    if (chunk) chunk->commit();
}

std::int64_t apply_pull_pass(store::Db& db, const Json& events, std::int64_t since,
                             const PassCut& cut) {
    if (!events.is_array()) throw std::invalid_argument("events is not an array");
    detail::PullPass pass;
    pass.start = since;
    pass.window = cut.held_window;
    pass.cut = &cut;
    std::int64_t cursor = since;
    std::size_t from = 0, page_no = 0;
    const std::size_t n = events.size();
    do {
        std::size_t size = page_no < cut.pages.size() ? cut.pages[page_no] : n - from;
        size = std::min(std::max<std::size_t>(size, 1), n - from);
        ++page_no;
        Json part = Json::array();
        for (std::size_t i = from; i < from + size; ++i) part.push_back(events[i]);
        from += size;
        cursor = detail::apply_pull_page(db, *page_of_events(part), cursor, cut.chunk, pass,
                                         from >= n);
        if (cut.after_page) cut.after_page(from);
    } while (from < n);
    return store::get_last_seq(db);
}

std::int64_t detail::apply_pull_page(store::Db& db, const PullPage& page, std::int64_t since,
                                     std::size_t chunk_size, PullPass& pass, bool last_page) {
    if (chunk_size == 0) chunk_size = 1;
    std::vector<PulledEvent> events;
    std::vector<std::size_t> at_of;          // each event's index in the page
    std::vector<std::int64_t> reached_of;    // the position of the events before it
    events.reserve(page.events.size());
    at_of.reserve(page.events.size());
    reached_of.reserve(page.events.size());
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
        reached_of.push_back(pos);
        if (pe.seq > pos) pos = pe.seq;
        events.push_back(std::move(pe));
        at_of.push_back(at);
    }
    std::optional<store::WriteGroup> chunk;
    detail::Applier applier(db, pass, chunk, chunk_size);
    for (std::size_t i = 0; i < events.size(); ++i) {
        PulledEvent& ev = events[i];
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
            // A payload sent as JSON text is read from that text (nesting
            // bounded, as for any text from outside); any other kind of
            // value, or a text that does not decode, is an empty object.
            if (ev.raw->is_string()) {
                const Json d = platform::parse_json_bounded(std::string_view(*ev.raw));
                if (!d.is_discarded() && d.is_object()) ev.own = own_json(d.dump());
            }
            ev.payload = ev.own ? Payload(ev.own->root()) : Payload();
            ev.raw.reset();
        }
        if (ev.kind != Kind::Other) pass.changed = true;
        applier.event(ev, pass.received + at_of[i], reached_of[i]);
    }
    pass.received += page.events.size();
    applier.before(pass.received);
    if (last_page) applier.settle_all();
    // The position goes with the last commit: a crash before it leaves the
    // old position, and the events are applied again. It never passes an
    // item still held back, nor goes below where the pass began.
    std::int64_t stored = pos;
    for (const detail::HeldItem& h : pass.held) stored = std::min(stored, h.floor);
    stored = std::max(stored, pass.start);
    if (!chunk) chunk.emplace(db);
    applier.settle_results();
    store::set_last_seq(db, stored);
    store::raise_high_water(db, pos);
    chunk->commit();
    return pos;
}

}  // namespace velmora::sync
