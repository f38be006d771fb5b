// A pull chunk on its own connection while another connection writes: the
// chunk takes the write lock before its first read, so a commit elsewhere
// between its reads and its writes cannot make its writes fail.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "support.h"

using namespace velmora;
using namespace velmora::synctest;
using sync::Json;

namespace {

// Runs `fn` once, as the connection starts its next statement after the
// first SELECT inside a transaction since arm(): a transaction that began as
// a reader holds its snapshot from that SELECT on.
class AfterFirstReadHook {
public:
    AfterFirstReadHook(store::Db& db, std::function<void()> fn) : db_(db), fn_(std::move(fn)) {
        sqlite3_trace_v2(db_.getHandle(), SQLITE_TRACE_STMT, &AfterFirstReadHook::on_stmt, this);
    }
    ~AfterFirstReadHook() { sqlite3_trace_v2(db_.getHandle(), 0, nullptr, nullptr); }
    void arm() { armed_ = true; }
    bool fired() const { return fired_; }

private:
    static int on_stmt(unsigned, void* self, void* stmt, void*) {
        auto* h = static_cast<AfterFirstReadHook*>(self);
        if (!h->armed_ || h->fired_) return 0;
        // Only reads inside a transaction count: one in autocommit ends at once.
        if (sqlite3_get_autocommit(h->db_.getHandle()) != 0) {
            h->seen_select_ = false;
            return 0;
        }
        if (h->seen_select_) {
            h->fired_ = true;
            h->fn_();
            return 0;
        }
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        h->seen_select_ = sql && std::string(sql).rfind("SELECT", 0) == 0;
        return 0;
    }
    store::Db& db_;
    std::function<void()> fn_;
    bool armed_ = false, seen_select_ = false, fired_ = false;
};

TEST(PullChunkWriteLock, OvertakenBeforeItsFirstWriteAppliesEveryEvent) {
    TempDir tmp;
    auto db = fresh_db(tmp.db_path());
    auto other = store::get_db(tmp.db_path());
    other->setBusyTimeout(0);
    bool other_wrote = false;
    AfterFirstReadHook hook(*db, [&] {
        // Another writer (the interface thread's save, say) tries to commit
        // between the chunk's first read and its first write.
        try {
            store::set_setting(*other, "probe", "x");
            other_wrote = true;
        } catch (const SQLite::Exception&) {
        }
    });
    Json events = Json::array();
    for (int i = 1; i <= 200; ++i)
        // Matched by name: the rule reads before it writes.
        events.push_back(event(i, "customer", "upsert",
                               Json{{"first_name", "F" + std::to_string(i)}, {"last_name", "L"}}));
    LogCapture log;
    hook.arm();
    sync::apply_pull_events(*db, events, 0, 2000);
    ASSERT_TRUE(hook.fired());
    EXPECT_FALSE(other_wrote) << "the chunk should have held the write lock";
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers"), 200);
    EXPECT_EQ(store::get_last_seq(*db), 200);
    EXPECT_FALSE(log.any_contains("FAILED")) << "an event failed to apply";
    // The other connection writes once the chunk has committed.
    store::set_setting(*other, "probe", "y");
    EXPECT_EQ(store::get_setting(*db, "probe"), "y");
}

TEST(PullChunkWriteLock, WriterOnAnotherConnectionWaitsForTheChunk) {
    TempDir tmp;
    auto db = fresh_db(tmp.db_path());
    auto other = store::get_db(tmp.db_path());  // 5 s busy wait
    std::thread writer;
    std::atomic<bool> wrote{false};
    AfterFirstReadHook hook(*db, [&] {
        writer = std::thread([&] {
            store::set_setting(*other, "probe", "x");
            wrote = true;
        });
        // Still inside the chunk: the writer must be waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(wrote.load());
    });
    Json events = Json::array();
    for (int i = 1; i <= 20; ++i)
        events.push_back(event(i, "customer", "upsert",
                               Json{{"first_name", "A" + std::to_string(i)}, {"last_name", "B"}}));
    hook.arm();
    sync::apply_pull_events(*db, events, 0, 2000);
    ASSERT_TRUE(hook.fired());
    writer.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM customers"), 20);
    EXPECT_EQ(store::get_setting(*db, "probe"), "x");
}

}  // namespace
