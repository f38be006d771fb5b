#include "cloud/pg_store.h"

#include "cloud/api_error.h"
#include "cloud/pg_company_write.h"

namespace velmora::cloud {

namespace {

std::string num(long long v) {
    return std::to_string(v);
}

CompanyRecord company_from(const PgResult& r) {
    CompanyRecord c;
    c.id = r.int64(0, 0);
    c.company_id = r.text(0, 1);
    c.username = r.text(0, 2);
    c.company_name = r.text(0, 3);
    c.suspended = r.int64(0, 4) != 0;
    return c;
}

// Reads the log in pages by seq (keyset), one statement per page on a
// connection taken for that page only, so a large or slowly read pull
// holds one page in memory and no connection while it is sent. Commit
// order is seq order per company, so a later page cannot be overtaken by
// an event with a number below what an earlier page saw.
class PgCursor : public EventCursor {
  public:
    PgCursor(PgStore& store, std::int64_t company, std::string device_id, long long since,
             long long limit)
        : store_(store),
          company_(company),
          company_text_(num(company)),
          device_(std::move(device_id)),
          last_(since),
          left_(limit) {}

    bool next(EventRow& row) override {
        if (page_ && at_ >= page_->rows()) page_.reset();
        if (!page_) {
            if (left_ == 0 || ended_) return false;
            const int asked =
                left_ < 0 || left_ > kPgPullPage ? kPgPullPage : static_cast<int>(left_);
            // The rows up to the one that passes the page's bytes (the first
            // row always comes, however large).
            auto lease = store_.acquire_page(company_);
            page_ = std::make_unique<PgResult>(lease->exec(
                "SELECT seq, event_id, entity, action, payload, upto FROM ("
                "SELECT *, sum(octet_length(payload)) OVER (ORDER BY seq) AS upto FROM ("
                "SELECT seq, event_id, entity, action, payload FROM events "
                "WHERE company = $1 AND seq > $2 AND device_id <> $3 ORDER BY seq LIMIT $4"
                ") f) p WHERE upto - octet_length(payload) < $5 ORDER BY seq",
                {company_text_, num(last_), device_, num(asked), num(kPullPageBytes)}));
            at_ = 0;
            const int rows = page_->rows();
            if (rows == 0) {
                left_ = 0;
                page_.reset();
                return false;
            }
            // Fewer rows than asked, and not cut by the bytes: the log's end.
            if (rows < asked && page_->int64(rows - 1, 5) < kPullPageBytes) ended_ = true;
        }
        row.seq = page_->int64(at_, 0);
        row.event_id = page_->view(at_, 1);
        row.entity = page_->view(at_, 2);
        row.action = page_->view(at_, 3);
        row.payload = page_->view(at_, 4);
        ++at_;
        last_ = row.seq;
        if (left_ > 0) --left_;
        return true;
    }

  private:
    PgStore& store_;
    std::int64_t company_;
    std::string company_text_;
    std::string device_;
    long long last_;
    long long left_;  // < 0: no limit
    std::unique_ptr<PgResult> page_;
    int at_ = 0;
    bool ended_ = false;
};

}  // namespace

PgStore::PgStore(std::string conninfo, std::size_t connections)
    : conninfo_(std::move(conninfo)), pool_size_(connections < 1 ? 1 : connections) {
    page_reader_cap_ = pool_size_ > 6 ? pool_size_ - 4 : (pool_size_ + 1) / 2;
    auto c = std::make_unique<PgConn>(conninfo_);
    pg_create_schema(*c);
    idle_.push_back(std::move(c));
    open_count_ = 1;
}

PgStore::~PgStore() = default;

PgStore::Lease::~Lease() {
    if (store_ && c_) store_->release(std::move(c_), page_reader_);
}

PgStore::Lease PgStore::acquire() {
    return take(false, ShopGate::Pass());
}

PgStore::Lease PgStore::acquire_for(std::int64_t company) {
    return take(false, gate_.enter(company));
}

PgStore::Lease PgStore::acquire_page(std::int64_t company) {
    return take(true, gate_.enter(company));
}

PgStore::Lease PgStore::take(bool page_reader, ShopGate::Pass pass) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (!page_reader || page_readers_ < page_reader_cap_) {
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                if (page_reader) ++page_readers_;
                return Lease(this, std::move(c), page_reader, std::move(pass));
            }
            if (open_count_ < pool_size_) {
                ++open_count_;
                if (page_reader) ++page_readers_;
                lock.unlock();
                try {
                    return Lease(this, std::make_unique<PgConn>(conninfo_), page_reader,
                                 std::move(pass));
                } catch (...) {
                    std::lock_guard<std::mutex> relock(mu_);
                    --open_count_;
                    if (page_reader) --page_readers_;
                    cv_.notify_all();
                    throw;
                }
            }
        }
        cv_.wait(lock);
    }
}

void PgStore::release(std::unique_ptr<PgConn> c, bool page_reader) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (page_reader) --page_readers_;
        if (c->ok()) {
            idle_.push_back(std::move(c));
        } else {
            --open_count_;  // a new one is made when needed
        }
    }
    // Page readers and others wait on one condition: all are woken.
    cv_.notify_all();
}

void PgStore::transact(const std::function<void(PgConn&)>& fn, const char* begin) {
    transact(acquire(), fn, begin);
}

void PgStore::transact(Lease c, const std::function<void(PgConn&)>& fn, const char* begin) {
    c->run(begin);
    try {
        fn(*c);
        c->run("COMMIT");
    } catch (...) {
        try {
            c->run("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

std::optional<CompanyRecord> PgStore::find_company(const std::string& username) {
    auto c = acquire();
    PgResult r = c->exec(
        "SELECT id, company_id, username, company_name, is_suspended, password_hash "
        "FROM companies WHERE lower(username) = lower($1)",
        {username});
    if (r.rows() == 0) return std::nullopt;
    CompanyRecord rec = company_from(r);
    rec.password_hash = r.text(0, 5);
    return rec;
}

std::optional<CompanyRecord> PgStore::company_by_token(const std::string& token_hash) {
    auto c = acquire();
    PgResult r = c->exec(
        // companies before tokens: the order in which every statement takes
        // its tables (see pg_create_schema).
        "SELECT c.id, c.company_id, c.username, c.company_name, c.is_suspended "
        "FROM companies c JOIN tokens t ON c.id = t.company WHERE t.token_hash = $1",
        {token_hash});
    if (r.rows() == 0) return std::nullopt;
    return company_from(r);
}

bool PgStore::insert_company(const NewCompany& n) {
    auto c = acquire();
    // Two processes creating the same name at once: the second insert waits
    // for the first and then does nothing.
    return c->exec(
                "INSERT INTO companies (company_id, username, company_name, password_hash, "
                "created_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
                {n.company_id, n.username, n.company_name, n.password_hash, n.created_at})
               .affected() == 1;
}

void PgStore::set_master_password(std::int64_t company, const std::string& hash) {
    auto c = acquire();
    c->exec("UPDATE companies SET password_hash = $1, is_suspended = 0 WHERE id = $2",
            {hash, num(company)});
}

void PgStore::touch(std::int64_t company, const std::string& now) {
    auto c = acquire();
    c->exec("UPDATE companies SET last_seen_at = $1 WHERE id = $2", {now, num(company)});
}

void PgStore::add_token(std::int64_t company, const std::string& token_hash, const std::string& now,
                        std::size_t keep) {
    transact([&](PgConn& c) {
        // The company's row first: tables are taken in one order.
        const std::string id = num(company);
        c.exec("UPDATE companies SET last_seen_at = $1 WHERE id = $2", {now, id});
        c.exec("INSERT INTO tokens (token_hash, company, created_at) VALUES ($1, $2, $3)",
               {token_hash, id, now});
        c.exec(
            "DELETE FROM tokens WHERE company = $1 AND id NOT IN "
            "(SELECT id FROM tokens WHERE company = $1 ORDER BY id DESC LIMIT $2)",
            {id, num(static_cast<long long>(keep))});
    });
}

void PgStore::write_company(std::int64_t company, const std::function<void(CompanyWrite&)>& fn) {
    // A shop's pushes queue here, not on its row with a connection each.
    transact(
        acquire_for(company),
        [&](PgConn& c) {
            PgCompanyWrite tx(c, company);
            fn(tx);
            tx.finish();
        },
        "BEGIN");
}

std::unique_ptr<EventCursor> PgStore::pull(std::int64_t company, const std::string& device_id,
                                           long long since_seq, long long limit) {
    return std::make_unique<PgCursor>(*this, company, device_id, since_seq,
                                      limit < 0 ? -1 : limit);
}

std::pair<json, long long> PgStore::invoice_numbers(std::int64_t company) {
    json numbers = json::object();
    long long next = 1;
    // One snapshot, so the map and the counter agree.
    transact(
        acquire_for(company),
        [&](PgConn& c) {
            // companies before invoice_numbers, the order of every writer.
            PgResult n =
                c.exec("SELECT next_invoice_number FROM companies WHERE id = $1", {num(company)});
            if (n.rows() > 0) next = n.int64(0, 0);
            PgResult r = c.exec(
                "SELECT invoice_id, invoice_number FROM invoice_numbers WHERE company = $1 "
                "ORDER BY invoice_number",
                {num(company)});
            for (int i = 0; i < r.rows(); ++i) numbers[r.text(i, 0)] = r.int64(i, 1);
        },
        "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    return {numbers, next};
}

}  // namespace velmora::cloud
