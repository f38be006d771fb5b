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

// Reads the log in pages by seq (keyset), one statement per page, so a
// large pull holds one page in memory. Commit order is seq order per
// company, so a later page cannot be overtaken by an event with a number
// below what an earlier page saw.
class PgCursor : public EventCursor {
  public:
    PgCursor(PgStore::Lease lease, std::int64_t company, std::string device_id, long long since,
             long long limit)
        : lease_(std::move(lease)),
          company_(num(company)),
          device_(std::move(device_id)),
          last_(since),
          left_(limit) {}

    bool next(EventRow& row) override {
        if (page_ && at_ >= page_->rows()) {
            if (page_->rows() < asked_) left_ = 0;  // the last page
            page_.reset();
        }
        if (!page_) {
            if (left_ == 0) return false;
            asked_ = left_ < 0 || left_ > kPgPullPage ? kPgPullPage : static_cast<int>(left_);
            page_ = std::make_unique<PgResult>(lease_->exec(
                "SELECT seq, event_id, entity, action, payload FROM events "
                "WHERE company = $1 AND seq > $2 AND device_id <> $3 ORDER BY seq LIMIT $4",
                {company_, num(last_), device_, num(asked_)}));
            at_ = 0;
            if (page_->rows() == 0) {
                left_ = 0;
                return false;
            }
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
    PgStore::Lease lease_;
    std::string company_;
    std::string device_;
    long long last_;
    long long left_;  // < 0: no limit
    std::unique_ptr<PgResult> page_;
    int asked_ = 0;
    int at_ = 0;
};

}  // namespace

PgStore::PgStore(std::string conninfo, std::size_t connections)
    : conninfo_(std::move(conninfo)), pool_size_(connections < 1 ? 1 : connections) {
    auto c = std::make_unique<PgConn>(conninfo_);
    pg_create_schema(*c);
    idle_.push_back(std::move(c));
    open_count_ = 1;
}

PgStore::~PgStore() = default;

PgStore::Lease::~Lease() {
    if (store_ && c_) store_->release(std::move(c_));
}

PgStore::Lease PgStore::acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(c));
        }
        if (open_count_ < pool_size_) {
            ++open_count_;
            lock.unlock();
            try {
                return Lease(this, std::make_unique<PgConn>(conninfo_));
            } catch (...) {
                std::lock_guard<std::mutex> relock(mu_);
                --open_count_;
                cv_.notify_one();
                throw;
            }
        }
        cv_.wait(lock);
    }
}

void PgStore::release(std::unique_ptr<PgConn> c) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (c->ok()) {
            idle_.push_back(std::move(c));
        } else {
            --open_count_;  // a new one is made when needed
        }
    }
    cv_.notify_one();
}

void PgStore::transact(const std::function<void(PgConn&)>& fn, const char* begin) {
    auto c = acquire();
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
        "SELECT c.id, c.company_id, c.username, c.company_name, c.is_suspended "
        "FROM tokens t JOIN companies c ON c.id = t.company WHERE t.token_hash = $1",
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
        const std::string id = num(company);
        c.exec("INSERT INTO tokens (token_hash, company, created_at) VALUES ($1, $2, $3)",
               {token_hash, id, now});
        c.exec(
            "DELETE FROM tokens WHERE company = $1 AND id NOT IN "
            "(SELECT id FROM tokens WHERE company = $1 ORDER BY id DESC LIMIT $2)",
            {id, num(static_cast<long long>(keep))});
        c.exec("UPDATE companies SET last_seen_at = $1 WHERE id = $2", {now, id});
    });
}

void PgStore::write_company(std::int64_t company, const std::function<void(CompanyWrite&)>& fn) {
    transact([&](PgConn& c) {
        PgCompanyWrite tx(c, company);
        fn(tx);
        tx.finish();
    });
}

std::unique_ptr<EventCursor> PgStore::pull(std::int64_t company, const std::string& device_id,
                                           long long since_seq, long long limit) {
    return std::make_unique<PgCursor>(acquire(), company, device_id, since_seq,
                                      limit < 0 ? -1 : limit);
}

std::pair<json, long long> PgStore::invoice_numbers(std::int64_t company) {
    json numbers = json::object();
    long long next = 1;
    // One snapshot, so the map and the counter agree.
    transact(
        [&](PgConn& c) {
            PgResult r = c.exec(
                "SELECT invoice_id, invoice_number FROM invoice_numbers WHERE company = $1 "
                "ORDER BY invoice_number",
                {num(company)});
            for (int i = 0; i < r.rows(); ++i) numbers[r.text(i, 0)] = r.int64(i, 1);
            PgResult n =
                c.exec("SELECT next_invoice_number FROM companies WHERE id = $1", {num(company)});
            if (n.rows() > 0) next = n.int64(0, 0);
        },
        "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    return {numbers, next};
}

}  // namespace velmora::cloud
