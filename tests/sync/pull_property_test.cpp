// One pull pass cut differently (one answer, pages of any size, any
// transaction size, saves made here on another connection at the same
// events) leaves the same store. Histories are drawn from a seed; a failing
// seed names itself, and VELMORA_PULL_SEED=<seed> replays it alone.
//   VELMORA_PULL_SEEDS=<count> VELMORA_PULL_FIRST_SEED=<first>
//   VELMORA_PULL_DUMP=1 prints each history, an event per line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/settings.h"
#include "store/marks.h"
#include "store/sync_queue.h"
#include "sync/outbox.h"
#include "support.h"
#include "sync/pull.h"

using namespace velmora;
using namespace velmora::synctest;

namespace {

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0,
// as strtoull does.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// A history and the saves made here while it is applied.
struct History {
    Json events = Json::array();
    std::vector<std::size_t> breaks;  // event indexes of the saves
    // Counted in events, and handed to the pull as its held_window by apply().
    std::size_t window = 30;
    std::int64_t late_item_seq = 0;  // an item whose document comes too late
};

// Every choice is drawn from rng_, so the order of the draws is part of what a seed means: adding
// or moving one changes all histories after that point. Names come from small pools on purpose, so
// that events keep meeting the same records. Call make() once per generator, since it adds to the
// history it holds.
class Generator {
public:
    Generator(std::uint64_t seed, std::size_t window) : rng_(seed) { h_.window = window; }

    History make() {
        // The history must outlast the window. With 30 it has 120 to 360 events, and the late
        // document comes at index 60 at the latest; with a large window it has 150 events more
        // than the window, and the late document comes within 30 of it.
        const std::size_t n = h_.window >= 1000 ? h_.window + 150 : pick(120, 360);
        // One item whose document comes only after the window has passed.
        const std::size_t late_at = pick(0, 10);
        // The gap is the window plus 2 to 20 events. With an item at index 4, a window of 30 and a
        // draw of 5, the document comes at 39, when the item can no longer be waiting for it.
        const std::size_t late_doc_at = late_at + h_.window + pick(2, 20);
        for (std::size_t i = 0; i < n; ++i) {
            if (i == late_at) {
                // Remembered so that apply() can find the log line about this very item.
                h_.late_item_seq = next_seq();
                add(h_.late_item_seq, "invoice_item", "upsert",
                    Json{{"invoice_id", "doc-late"}, {"id", "line-late"}, {"price", 7}});
            } else if (i == late_doc_at) {
                add(next_seq(), "invoice", "upsert", invoice("doc-late"));
            } else {
                one();
            }
        }
        const std::size_t saves = pick(1, 3);
        // Starts at 1, so no save falls before the first event.
        for (std::size_t k = 0; k < saves; ++k) h_.breaks.push_back(pick(1, n - 1));
        std::sort(h_.breaks.begin(), h_.breaks.end());
        // Two draws may hit the same index; each index is kept once, so there can be fewer saves
        // than were drawn. unique() needs the sorted order from the line above.
        h_.breaks.erase(std::unique(h_.breaks.begin(), h_.breaks.end()), h_.breaks.end());
        return h_;
    }

private:
    std::size_t pick(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }
    bool chance(int percent) { return pick(1, 100) <= static_cast<std::size_t>(percent); }
    // The upper end is exclusive: a count of 12 gives the suffixes 0 to 11.
    std::string of(const char* prefix, std::size_t count) {
        return std::string(prefix) + std::to_string(pick(0, count - 1));
    }
    // About one step in ten leaps by 2 to 4, so the seqs have gaps, but they always rise.
    std::int64_t next_seq() { return seq_ += chance(10) ? static_cast<std::int64_t>(pick(2, 4)) : 1; }
    void add(std::int64_t seq, const char* entity, const char* action, Json payload) {
        h_.events.push_back(event(seq, entity, action, std::move(payload)));
    }

    // Pulled documents, this device's own, and one deleted here whose
    // server delete is pending.
    std::string document() {
        // The second chance is drawn only when the first fails, so just under 4 in 100 name
        // doc-pending.
        if (chance(8)) return of("local-", 2);
        if (chance(4)) return "doc-pending";
        return of("doc-", 12);
    }
    std::string plate() { return chance(30) ? "" : "P" + std::to_string(pick(100, 999)); }
    Json invoice(const std::string& id) {
        static const char* statuses[] = {"DRAFT", "paid", "ESTIMATE", "FINALIZED", ""};
        Json p{{"invoice_id", id},
               {"invoice_number", static_cast<int>(pick(0, 40))},
               {"customer_id", chance(5) ? "cust-pending" : of("cust-", 6)},
               {"customer_name", of("NAME ", 4)},
               {"status", statuses[pick(0, 4)]},
               {"amount_cents", static_cast<int>(pick(0, 9000))},
               {"plate", plate()}};
        if (chance(40)) p["make"] = of("MAKE", 3);
        // The saving computer lists the lines it kept.
        if (chance(30)) {
            // The list is a random part of line-0 to line-14, the same names item() uses, so it
            // can both keep and leave out lines already pulled. In the other cases the member is
            // absent, which is not the same as an empty list.
            Json ids = Json::array();
            for (int k = 0; k < 15; ++k)
                if (chance(40)) ids.push_back("line-" + std::to_string(k));
            p["item_ids"] = ids;
        }
        return p;
    }
    Json item() {
        Json p{{"invoice_id", document()}, {"service", of("Service ", 3)}};
        // About 15 in 100 items come without an id.
        if (chance(85)) p["id"] = of("line-", 15);
        // The price comes under one of two names, never both.
        if (chance(50))
            p["unit_price_cents"] = static_cast<int>(pick(0, 9000));
        else
            p["price"] = static_cast<int>(pick(0, 90));
        if (chance(30)) p["plate"] = plate();
        return p;
    }
    void unreadable() {
        // Drawn before the case is known, so the cases that do not use it leave a gap in the seqs.
        const std::int64_t s = next_seq();
        switch (pick(0, 5)) {
            case 0:
                // A bare number instead of an object, so there is no seq, entity or payload to
                // read.
                h_.events.push_back(42);
                break;
            case 1:
                h_.events.push_back(event(0, "customer", "upsert", Json::object()));
                // The entity and payload are sound here; only the seq is text where a number
                // belongs.
                h_.events.back()["seq"] = "x";
                break;
            case 2:
                h_.events.push_back(event(s, "customer", "upsert", Json::object()));
                h_.events.back()["entity"] = 5;
                break;
            case 3: {  // a payload given as text, readable
                const Json c{{"customer_id", of("cust-", 6)}, {"city", "OJAI"}};
                Json e = event(s, "customer", "upsert", Json());
                // The payload is a string that holds JSON, so the reader has to decode it once
                // more before it sees the members.
                e["payload"] = c.dump();
                h_.events.push_back(e);
                break;
            }
            case 4: {  // a text that does not decode, or nests too deep
                Json e = event(s, "invoice", "upsert", Json());
                // Either broken syntax or 200 arrays nested in one another, which is well-formed
                // JSON but very deep.
                e["payload"] = chance(50) ? std::string("{not json") : std::string(200, '[') + std::string(200, ']');
                h_.events.push_back(e);
                break;
            }
            default:  // an item without a seq whose document may come later
            {
                Json e = event(0, "invoice_item", "upsert", item());
                // The member is removed altogether, not set to 0, so the event says nothing about
                // its place in the order.
                e.erase("seq");
                h_.events.push_back(e);
            }
                break;
        }
    }
    void one() {
        // Out of 100 draws: 14 customers, 4 customer deletes, 6 vehicles, 5 services, 2 service
        // deletes, 19 invoices, 7 invoice deletes, 38 items and 5 unreadable events. The bounds
        // are cumulative, so changing one share shifts those after it.
        const std::size_t r = pick(1, 100);
        const std::int64_t s = next_seq();
        if (r <= 14) {
            Json c{{"customer_id", chance(5) ? "cust-pending" : of("cust-", 6)},
                   {"first_name", of("F", 5)},
                   {"last_name", of("L", 5)},
                   {"phone", "805555" + std::to_string(pick(1000, 9999))}};
            add(s, "customer", "upsert", c);
        } else if (r <= 18) {
            add(s, "customer", "delete", Json{{"customer_id", of("cust-", 6)}});
        } else if (r <= 24) {
            add(s, "vehicle", "upsert",
                Json{{"customer_id", of("cust-", 6)}, {"vehicle_id", of("veh-", 6)}, {"plate", plate()}});
        } else if (r <= 29) {
            add(s, "service", "upsert",
                Json{{"service_id", of("svc-", 4)},
                     {"name", of("Service ", 4)},
                     {"default_price_cents", static_cast<int>(pick(100, 9000))}});
        } else if (r <= 31) {
            add(s, "service", "delete", Json{{"service_id", of("svc-", 4)}});
        } else if (r <= 50) {
            add(s, "invoice", "upsert", invoice(document()));
        } else if (r <= 57) {
            // Deletes name only doc-0 to doc-11, never this device's own documents or doc-pending.
            add(s, "invoice", "delete", Json{{"invoice_id", of("doc-", 12)}});
        } else if (r <= 95) {
            add(s, "invoice_item", "upsert", item());
        } else {
            // Gives back one step of the seq drawn above, as unreadable() draws its own. From 10,
            // the draw gives 11, this returns to 10 and the next is 11 again; after a leap to 13
            // it returns to 12, so the seqs still rise.
            --seq_;
            unreadable();
        }
    }

    std::mt19937_64 rng_;
    History h_;
    std::int64_t seq_ = 0;
};

// What this device holds before the pull: two documents made here with
// lines, a document and a customer deleted here and not yet confirmed, and
// changes of its own, sent and still queued.
void seed_local(store::Db& db) {
    for (const char* id : {"local-0", "local-1"}) {
        insert_doc(db, doc(id));
        SQLite::Statement l(db,
                            "INSERT INTO invoice_lines (invoice_id, service, price, remote_item_id)"
                            " VALUES (?, 'Smog Test', 30, ?)");
        l.bind(1, id);
        // Character 6 of the id is its digit, so local-0 gets line-3 and local-1 gets line-4. Both
        // are ids that pulled items also use, so an event can name a line this device already has.
        l.bind(2, std::string("line-") + (id[6] == '0' ? "3" : "4"));
        l.exec();
    }
    // Only the pending delete is recorded; no invoice row with this id is inserted.
    store::add_pending_delete(db, store::kDeleteInvoice, "doc-pending");
    store::add_pending_delete(db, store::kDeleteCustomer, "cust-pending");
    // Changes made here: some sent (their marks), some still queued.
    store::raise_record_mark(db, "customer:cust-1", 60);
    // The marks run from 40 to 120. A history has at least 120 events and each raises the seq by
    // one or more, so every mark lies within the range its seqs cover.
    store::raise_record_mark(db, "invoice:doc-3", 90);
    store::raise_record_mark(db, "line:line-7", 120);
    store::raise_record_mark(db, "service:Service 1", 40);
    Json c{{"customer_id", "cust-2"}, {"first_name", "HERE"}};
    // These names come from the generator's pools as well, so pulled events meet changes that are
    // still in the queue.
    sync::enqueue(db, "customer", "upsert", c);
    sync::enqueue(db, "invoice", "upsert", Json{{"invoice_id", "doc-4"}});
    sync::enqueue(db, "invoice_item", "upsert", Json{{"invoice_id", "doc-5"}, {"item_id", "line-9"}});
}

// A clerk's work on another connection at event `index`: a pulled document
// saved here (made local, its lines kept with their ids), or deleted here.
void save_here(const std::filesystem::path& path, std::size_t index) {
    // A connection of its own, as a clerk's window would have. What happens depends only on the
    // index and on the rows present, so every run of a history makes the same saves if the pull
    // has left the same store by then.
    store::DbPtr db = store::get_db(path);
    db->exec("PRAGMA synchronous=OFF");
    store::WriteGroup g(*db);
    // Index 13 means doc-1, which is changed; index 14 means doc-2, which is deleted since 14 % 3
    // is 2. As 12 is a multiple of 3, only doc-2, doc-5, doc-8 and doc-11 can ever be deleted; a
    // document not in the store is created instead.
    const std::string id = "doc-" + std::to_string(index % 12);
    const bool exists = count(*db, "SELECT COUNT(*) FROM invoices WHERE invoice_id='" + id + "'") > 0;
    if (index % 3 == 2 && exists) {
        SQLite::Statement(*db, "DELETE FROM invoice_lines WHERE invoice_id='" + id + "'").exec();
        SQLite::Statement(*db, "DELETE FROM invoices WHERE invoice_id='" + id + "'").exec();
        // Recorded in the same write group as the deletion, so the two become visible together.
        store::add_pending_delete(*db, store::kDeleteInvoice, id);
    } else if (exists) {
        SQLite::Statement(*db, "UPDATE invoices SET from_mobile=0, synced=0, notes='saved here'"
                               " WHERE invoice_id='" + id + "'")
            .exec();
        // The raised price makes it visible if a pulled line later replaces this one. A line
        // without a remote id gets one made from its row id, so the row ids that the pull hands
        // out also show in the snapshot.
        SQLite::Statement(*db, "UPDATE invoice_lines SET price = price + 1,"
                               " remote_item_id = CASE WHEN remote_item_id = '' THEN 'here-' || id"
                               " ELSE remote_item_id END WHERE invoice_id='" + id + "'")
            .exec();
    } else {
        insert_doc(*db, doc(id));
        // The index makes the line's id unique, as no index occurs twice in the breaks.
        SQLite::Statement(*db, "INSERT INTO invoice_lines (invoice_id, service, price, remote_item_id)"
                               " VALUES ('" + id + "', 'Brake Check', 12, 'here-new-" +
                                   std::to_string(index) + "')")
            .exec();
    }
    g.commit();
}

std::string rows(store::Db& db, const std::string& sql) {
    SQLite::Statement q(db, sql);
    std::ostringstream out;
    while (q.executeStep()) {
        // The bar between columns also marks a line as a row: first_difference() takes a line
        // without one for a heading, so each query in snapshot() must select at least two columns.
        for (int c = 0; c < q.getColumnCount(); ++c) out << (c ? "|" : "") << q.getColumn(c).getString();
        out << '\n';
    }
    return out.str();
}

// Everything a pull decides, line by line (no clock-stamped columns).
std::string snapshot(store::Db& db) {
    // Rows are sorted by their keys where insertion order does not matter. Lines within a document
    // and kept upserts are sorted by row id, so there the order of arrival counts as part of the
    // result. A new column that holds a time must stay out, or equal runs would differ.
    return "documents\n" +
           rows(db,
                "SELECT invoice_id, invoice_number, customer_id, customer_name, first_name, last_name,"
                " company_name, invoice_date, plate, vin, year, make, model, amount_cents,"
                " payment_method, status, notes, is_estimate, from_mobile, synced FROM invoices"
                " ORDER BY invoice_id") +
           "lines\n" +
           rows(db,
                "SELECT invoice_id, remote_item_id, vin, plate, odometer, year, make, model, service,"
                " result, cert, discount, price FROM invoice_lines ORDER BY invoice_id, id") +
           "customers\n" +
           rows(db,
                "SELECT customer_id, first_name, last_name, company_name, phone, email, address, city,"
                " state, zip, synced FROM customers ORDER BY customer_id") +
           "vehicles\n" +
           rows(db, "SELECT customer_id, vin, plate, make, model, year FROM vehicles ORDER BY 1, 2, 3, 4, 5, 6") +
           "pending\n" + rows(db, "SELECT kind, record_id FROM pending_deletes ORDER BY 1, 2") +
           "kept\n" + rows(db, "SELECT record_key, seq, entity, action, payload FROM kept_upserts ORDER BY id") +
           "services\n" + store::get_services(db).dump() + "\nposition " +
           std::to_string(store::get_last_seq(db)) + "\n";
}

// What one application of a history leaves behind. An empty lagging means the position kept up
// after every page that was checked.
struct Run {
    std::string store;
    bool late_item_settled = false;
    std::string lagging;  // a page after which the position stayed too far behind
};

// The highest seq among the first k events, for each k.
std::vector<std::int64_t> seq_reached(const Json& events) {
    // The leading 0 stands for no events, so entry k covers exactly the first k. An event without
    // a whole-number seq repeats the highest so far: seqs 1, "x" and 4 give 0, 1, 1, 4.
    std::vector<std::int64_t> out{0};
    for (const Json& e : events) {
        std::int64_t s = out.back();
        if (e.is_object() && e.contains("seq") && e["seq"].is_number_integer())
            s = std::max(s, e["seq"].get<std::int64_t>());
        out.push_back(s);
    }
    return out;
}

// Applies the history once to a fresh, seeded store and returns its snapshot. Runs differ only in
// cut_in, which brings the page sizes and the transaction size.
Run apply(const TempDir& tmp, const std::string& name, const History& h, const sync::PassCut& cut_in) {
    const std::filesystem::path path = tmp.root() / (name + ".db");
    store::DbPtr db = fresh_db(path);
    // Nothing here needs to outlive a power cut.
    db->exec("PRAGMA synchronous=OFF");
    seed_local(*db);
    sync::PassCut cut = cut_in;
    // Window and saves come from the history, not from the caller, so the reference and each cut
    // share them.
    cut.held_window = h.window;
    cut.breaks = h.breaks;
    cut.at_break = [&path](std::size_t index) { save_here(path, index); };
    Run run;
    // Nothing waits longer than the window: past it, the stored position
    // covers every event.
    const std::vector<std::int64_t> reached = seq_reached(h.events);
    cut.after_page = [&](std::size_t applied) {
        // Only the first lag is kept, as later pages would mostly repeat it. With a window of 30
        // the check starts at 32 applied events.
        if (applied <= h.window + 1 || !run.lagging.empty()) return;
        // With 40 events applied and a window of 30 this is entry 9: the position must have
        // reached the highest seq of the first nine events.
        const std::int64_t due = reached[applied - h.window - 1];
        const std::int64_t stored = store::get_last_seq(*db);
        if (stored < due)
            run.lagging = "after " + std::to_string(applied) + " events the position is " +
                          std::to_string(stored) + ", below " + std::to_string(due);
    };
    // The closing colon matters: without it, seq 4 would also match the line for seq 41. The text
    // must stay in step with the wording the pull logs, or the check in check_seed() fails.
    const std::string settled = "[Sync] Held item seq=" + std::to_string(h.late_item_seq) + ":";
    sync::set_log_sink([&](const std::string& line) {
        if (line.rfind(settled, 0) == 0) run.late_item_settled = true;
    });
    sync::apply_pull_pass(*db, h.events, 0, cut);
    // The sink refers to local variables of this function, so it must be removed before they go
    // out of scope.
    sync::set_log_sink(nullptr);
    run.store = snapshot(*db);
    // The connection is closed before its file is removed. A failed removal is ignored, since it
    // does not bear on the result.
    db.reset();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return run;
}

std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream x(a), y(b);
    std::string l, r, section;
    while (true) {
        const bool more_l = static_cast<bool>(std::getline(x, l));
        const bool more_r = static_cast<bool>(std::getline(y, r));
        if (!more_l && !more_r) return "none";
        // A side that has ended reads as an empty line, so the text alone could not tell an end
        // from a real empty line; the two flags do.
        if (l != r || more_l != more_r)
            return "in " + section + ":\n  one answer: " + (more_l ? l : "<end>") + "\n  cut:        " +
                   (more_r ? r : "<end>");
        // Reached only when both lines are equal, so the section named in the message is the last
        // heading the two stores share.
        if (l.find('|') == std::string::npos) section = l;
    }
}

// One seed: the history applied as one answer, then cut at random.
void check_seed(std::uint64_t seed, std::size_t window, int cuts) {
    // The assertions below leave only this function when they fail, so callers must check
    // HasFatalFailure() before going on to another seed.
    sync::set_log_stdout(false);
    const History h = Generator(seed, window).make();
    if (std::getenv("VELMORA_PULL_DUMP"))
        for (std::size_t i = 0; i < h.events.size(); ++i) std::cerr << i << ' ' << h.events[i].dump() << '\n';
    TempDir tmp;
    // No pages are listed, so the whole history arrives as one answer.
    sync::PassCut whole;
    whole.chunk = 2000;
    const Run reference = apply(tmp, "whole", h, whole);
    // The reference is checked for itself first, because comparing stores cannot show a mistake
    // that every run makes alike.
    ASSERT_EQ(reference.lagging, "") << "seed " << seed;
    ASSERT_TRUE(reference.late_item_settled) << "seed " << seed << ": the late item's settling is not logged";
    // A separate generator, derived from the seed: the cuts replay with it, yet drawing them does
    // not disturb the history.
    std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ULL);
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    const std::size_t n = h.events.size();
    for (int c = 0; c < cuts; ++c) {
        sync::PassCut cut;
        cut.chunk = pick(1, 64);
        // Pages mostly small or mostly large, up to 5,000 events.
        const std::size_t most = std::min<std::size_t>(5000, c % 2 ? n : pick(1, 12));
        // Stops once the pages cover all events; the last page may be larger than what is left.
        for (std::size_t used = 0; used < n;) {
            cut.pages.push_back(pick(1, most));
            used += cut.pages.back();
        }
        const Run got = apply(tmp, "cut" + std::to_string(c), h, cut);
        // Compared as a bool so that a failure prints the first differing line and not both stores
        // in full.
        ASSERT_EQ(got.store == reference.store, true)
            << "seed " << seed << " (VELMORA_PULL_SEED=" << seed << "), cut " << c << " (chunk " << cut.chunk
            << ", pages up to " << most << "): the store differs " << first_difference(reference.store, got.store);
        EXPECT_TRUE(got.late_item_settled) << "seed " << seed << ", cut " << c;
        ASSERT_EQ(got.lagging, "") << "seed " << seed << ", cut " << c;
    }
}

TEST(PullProperty, TheSameHistoryCutDifferentlyGivesTheSameStore) {
    // An empty variable counts as unset. A replay makes eight cuts, the first four being those of
    // the loop below if the window is 30. To replay a seed from the test of the real window,
    // VELMORA_PULL_WINDOW has to be set to that window as well.
    if (const char* one = std::getenv("VELMORA_PULL_SEED"); one && *one) {
        check_seed(std::strtoull(one, nullptr, 10), env_number("VELMORA_PULL_WINDOW", 30), 8);
        return;
    }
    const std::uint64_t first = env_number("VELMORA_PULL_FIRST_SEED", 1);
    const std::uint64_t seeds = env_number("VELMORA_PULL_SEEDS", 100);
    for (std::uint64_t s = first; s < first + seeds; ++s) {
        check_seed(s, 30, 4);
        // Stops at the first failing seed, so its message is not buried under those of later ones.
        if (HasFatalFailure()) return;
    }
}

// The held items' real window: a history longer than 5,000 events.
TEST(PullProperty, TheRealWindowHoldsForItsFullLength) {
    for (std::uint64_t s = 1; s <= 2; ++s) {
        // Takes the two seeds after the first one, each with one cut into small pages and one into
        // large pages.
        check_seed(env_number("VELMORA_PULL_FIRST_SEED", 1) + s, sync::kHeldItemWindow, 2);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
