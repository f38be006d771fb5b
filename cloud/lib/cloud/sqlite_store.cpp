/*
 * Answers company, token, event and invoice-number requests from the SQLite file. Reads lease a
 * pooled connection for as long as they need it; changes are lambdas given to pool_.write, so all
 * statements in one lambda commit or roll back together. A pull is lazy: it returns a cursor that
 * fetches a page whenever its buffer runs out. That cursor refers to the store's pool, so it must
 * not outlive the store.
 */
#include "cloud/sqlite_store.h"

#include "cloud/api_error.h"
#include "cloud/sqlite_company_write.h"

namespace velmora::cloud {

using SQLite::Statement;

namespace {

// Relies on column order: a SELECT used with it must start with id, company_id, username,
// company_name, is_suspended. The password hash is not filled in here; find_company adds it from
// column 5.
CompanyRecord company_from(Statement& q) {
    CompanyRecord c;
    c.id = q.getColumn(0).getInt64();
    c.company_id = q.getColumn(1).getString();
    c.username = q.getColumn(2).getString();
    c.company_name = q.getColumn(3).getString();
    c.suspended = q.getColumn(4).getInt() != 0;
    return c;
}

// Reads the log in pages by seq, each page on a connection (and in a read
// snapshot) of its own that goes back to the pool before the page is
// sent: a slowly read pull holds one page in memory and no connection.
// Writes commit in seq order, so a later page sees every event above the
// last one an earlier page saw.
class SqliteCursor : public EventCursor {
  public:
    SqliteCursor(SqlitePool& pool, std::int64_t company, std::string device_id,
                 long long since_seq, long long limit)
        : pool_(pool),
          company_(company),
          device_(std::move(device_id)),
          last_(since_seq),
          left_(limit) {}

    // Serves rows from page_ and reads again only when at_ has passed the last one. Once the limit
    // is used up or the log has ended, further calls keep returning false.
    bool next(EventRow& row) override {
        if (at_ >= page_.size()) {
            page_.clear();
            at_ = 0;
            // Tested only with the buffer empty: read_page may already have brought left_ to 0 or
            // set ended_ while its rows still wait to be handed out.
            if (left_ == 0 || ended_) return false;
            read_page();
            // Happens when the previous page took exactly the last matching events, which looked
            // like a full page.
            if (page_.empty()) return false;
        }
        const Row& r = page_[at_++];
        row.seq = r.seq;
        row.event_id = r.event_id;
        row.entity = r.entity;
        row.action = r.action;
        row.payload = r.payload;
        return true;
    }

  private:
    struct Row {
        long long seq;
        std::string event_id, entity, action, payload;
    };

    void read_page() {
        // With 5 events left and a larger page size, asks for 5; without a limit, asks for a whole
        // page.
        const long long asked = left_ < 0 || left_ > kPullPageEvents ? kPullPageEvents : left_;
        auto db = pool_.acquire_for(company_);
        // Declared after the lease, so the statement is finalised before the connection returns to
        // the pool.
        Statement q(*db, kPullSql);
        q.bind(1, company_);
        q.bind(2, static_cast<std::int64_t>(last_));
        q.bind(3, device_);
        q.bind(4, static_cast<std::int64_t>(asked));
        long long bytes = 0;
        long long rows = 0;
        // Tells a page cut short by its bytes from one that ran out of events: both have fewer
        // rows than asked, but only the second ends the log.
        bool full = false;
        while (q.executeStep()) {
            Row r;
            r.seq = q.getColumn(0).getInt64();
            r.event_id = q.getColumn(1).getString();
            r.entity = q.getColumn(2).getString();
            r.action = q.getColumn(3).getString();
            r.payload = q.getColumn(4).getString();
            bytes += static_cast<long long>(r.payload.size());
            // Moves with each row kept, so after an early break the next page starts right behind
            // it.
            last_ = r.seq;
            page_.push_back(std::move(r));
            ++rows;
            if (left_ > 0) --left_;
            // Checked after the row is stored, so a page can pass the limit by part of one
            // payload, and a single huge payload still gets through.
            if (bytes >= kPullPageBytes) {
                full = true;
                break;
            }
        }
        // Fewer rows than asked without reaching the bytes: the log's end.
        if (!full && rows < asked) ended_ = true;
    }

    SqlitePool& pool_;
    std::int64_t company_;
    std::string device_;
    long long last_;
    long long left_;  // < 0: no limit
    std::vector<Row> page_;
    std::size_t at_ = 0;
    bool ended_ = false;
};

}  // namespace

SqliteStore::SqliteStore(std::string path, std::size_t connections)
    : pool_(std::move(path), connections) {}

// The username column is NOCASE, so ASCII case is ignored: "Shop" finds "shop".
std::optional<CompanyRecord> SqliteStore::find_company(const std::string& username) {
    auto db = pool_.acquire();
    Statement q(*db,
                "SELECT id, company_id, username, company_name, is_suspended, password_hash "
                "FROM companies WHERE username = ?1");
    q.bind(1, username);
    if (!q.executeStep()) return std::nullopt;
    CompanyRecord c = company_from(q);
    c.password_hash = q.getColumn(5).getString();
    return c;
}

// A suspended company is still returned, with suspended set, so the caller has to look at that
// flag.
std::optional<CompanyRecord> SqliteStore::company_by_token(const std::string& token_hash) {
    auto db = pool_.acquire();
    Statement q(*db,
                "SELECT c.id, c.company_id, c.username, c.company_name, c.is_suspended "
                "FROM tokens t JOIN companies c ON c.id = t.company WHERE t.token_hash = ?1");
    q.bind(1, token_hash);
    if (!q.executeStep()) return std::nullopt;
    return company_from(q);
}

// Returns false, without an exception, when the company_id or the username is taken; "SHOP"
// collides with "shop".
bool SqliteStore::insert_company(const NewCompany& c) {
    bool inserted = false;
    pool_.write([&](SQLite::Database& db) {
        Statement q(db,
                    "INSERT INTO companies (company_id, username, company_name, password_hash, "
                    "created_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT DO NOTHING");
        q.bind(1, c.company_id);
        q.bind(2, c.username);
        q.bind(3, c.company_name);
        q.bind(4, c.password_hash);
        q.bind(5, c.created_at);
        inserted = q.exec() > 0;
    });
    return inserted;
}

void SqliteStore::set_master_password(std::int64_t company, const std::string& hash) {
    pool_.write([&](SQLite::Database& db) {
        // Also lifts a suspension. Existing tokens stay as they are.
        Statement q(db, "UPDATE companies SET password_hash = ?1, is_suspended = 0 WHERE id = ?2");
        q.bind(1, hash);
        q.bind(2, company);
        q.exec();
    });
}

void SqliteStore::touch(std::int64_t company, const std::string& now) {
    pool_.write([&](SQLite::Database& db) {
        Statement q(db, "UPDATE companies SET last_seen_at = ?1 WHERE id = ?2");
        q.bind(1, now);
        q.bind(2, company);
        q.exec();
    });
}

void SqliteStore::add_token(std::int64_t company, const std::string& token_hash,
                            const std::string& now, std::size_t keep) {
    pool_.write([&](SQLite::Database& db) {
        Statement ins(db,
                      "INSERT INTO tokens (token_hash, company, created_at) VALUES (?1, ?2, ?3)");
        ins.bind(1, token_hash);
        ins.bind(2, company);
        ins.bind(3, now);
        ins.exec();
        // The new token is already in, so it counts towards keep. New rowids are above the
        // existing ones, so the highest are the newest: with keep 3 and rowids 4, 7, 9, adding 10
        // deletes 4. A keep of 0 would delete the new token too.
        Statement prune(db,
                        "DELETE FROM tokens WHERE company = ?1 AND rowid NOT IN "
                        "(SELECT rowid FROM tokens WHERE company = ?1 ORDER BY rowid DESC "
                        "LIMIT ?2)");
        prune.bind(1, company);
        prune.bind(2, static_cast<std::int64_t>(keep));
        prune.exec();
        Statement seen(db, "UPDATE companies SET last_seen_at = ?1 WHERE id = ?2");
        seen.bind(1, now);
        seen.bind(2, company);
        seen.exec();
    });
}

void SqliteStore::write_company(std::int64_t company,
                                const std::function<void(CompanyWrite&)>& fn) {
    pool_.write([&](SQLite::Database& db) {
        SqliteCompanyWrite tx(db, company);
        fn(tx);
        // Runs after fn and before COMMIT; if fn throws, it is skipped and everything fn wrote is
        // rolled back.
        tx.finish();
    });
}

std::unique_ptr<EventCursor> SqliteStore::pull(std::int64_t company, const std::string& device_id,
                                               long long since_seq, long long limit) {
    // Any negative limit becomes -1, which the cursor keeps as "no limit"; 0 yields no events.
    return std::make_unique<SqliteCursor>(pool_, company, device_id, since_seq,
                                          limit < 0 ? -1 : limit);
}

std::pair<json, long long> SqliteStore::invoice_numbers(std::int64_t company) {
    auto db = pool_.acquire_for(company);
    // One read transaction, so the map and the counter agree.
    db->exec("BEGIN");
    try {
        Statement q(*db,
                    "SELECT invoice_id, invoice_number FROM invoice_numbers WHERE company = ?1 "
                    "ORDER BY invoice_number");
        q.bind(1, company);
        json numbers = json::object();
        while (q.executeStep()) {
            numbers[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
        }
        Statement n(*db, "SELECT next_invoice_number FROM companies WHERE id = ?1");
        n.bind(1, company);
        // A company without a row gets 1, the same as the column's default.
        long long next = n.executeStep() ? n.getColumn(0).getInt64() : 1;
        q.reset();
        // n stopped on a row, and an unfinished SELECT would keep the read snapshot open past
        // COMMIT.
        n.reset();
        db->exec("COMMIT");
        return {numbers, next};
    } catch (...) {
        // Keeps the connection from going back to the pool with a transaction still open.
        db->tryExec("ROLLBACK");
        throw;
    }
}

}  // namespace velmora::cloud
