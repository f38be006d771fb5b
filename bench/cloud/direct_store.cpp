/*
 * Pushes and pulls batches of events with bare SQL, on SQLite or PostgreSQL, behind one
 * DirectStore interface. direct_batches parses push bodies into DirectEvents up front, so push
 * itself does no JSON work. In one transaction, push reads the company's two counters, skips
 * events already stored, writes the log rows and the document, item or customer rows for the
 * others, and puts the counters back. pull reads that log in seq order, without the asking
 * device's own rows. Both stores prepare their push statements in the constructor, so the tables
 * must exist before a store is made.
 */
#include "direct_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <libpq-fe.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace velmora::cloud::bench {

using nlohmann::json;

namespace {

// Stands in for the clock in both stores: created_at, updated_at, assigned_at and last_seen_at are
// written from it, so a row pushed twice shows the same times.
const char* kNow = "2025-03-14T17:02:11Z";

// A missing key and a value that isn't a string both give an empty string, so a payload with a
// numeric plate loads without an error and stores an empty plate.
std::string text(const json& p, const char* key) {
    auto it = p.find(key);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Keeps the order of the bodies and of the events within them, one batch for one body. The body's
// device_id and the events' seq are not read: push takes the device as an argument and numbers the
// rows itself. Bad JSON or a missing events, payload, event_id, entity or action throws.
std::vector<std::vector<DirectEvent>> direct_batches(const std::vector<std::string>& bodies) {
    std::vector<std::vector<DirectEvent>> out;
    for (const std::string& body : bodies) {
        std::vector<DirectEvent> batch;
        const json parsed = json::parse(body);
        for (const json& e : parsed.at("events")) {
            const json& p = e.at("payload");
            DirectEvent d;
            d.event_id = e.at("event_id");
            d.entity = e.at("entity");
            d.action = e.at("action");
            // Serialized again from the parsed JSON, so the stored text holds the same values but
            // not necessarily the same bytes or key order as the body.
            d.payload = p.dump();
            // The columns filled here depend on the entity, and both push methods branch the same
            // three ways; a new entity needs a branch in each of the three places. The payload's
            // invoice_number is not copied, since push looks up or assigns the number.
            if (d.entity == "invoice") {
                d.key = text(p, "invoice_id");
                d.customer_id = text(p, "customer_id");
                d.invoice_date = text(p, "invoice_date");
                d.customer_name = text(p, "customer_name");
                d.first_name = text(p, "first_name");
                d.last_name = text(p, "last_name");
                d.plate = text(p, "plate");
                d.payment_method = text(p, "payment_method");
                d.status = text(p, "status");
                // Unlike text, this forgives only a missing key, which gives 0; an amount that is
                // present but not a number throws.
                d.amount_cents = p.value("amount_cents", 0LL);
            } else if (d.entity == "invoice_item") {
                d.key = text(p, "item_id");
                d.parent = text(p, "invoice_id");
                d.item_name = text(p, "name");
            } else {
                // Whatever is neither an invoice nor an invoice_item is taken for a customer, here
                // and in push.
                d.key = text(p, "customer_id");
            }
            batch.push_back(std::move(d));
        }
        out.push_back(std::move(batch));
    }
    return out;
}

// ---------------------------------------------------------------------------
// SQLite

namespace {

// Keeps one connection and its push statements for the life of the object. A statement keeps its
// position and bindings between uses, so push resets it before binding again; SQLite refuses to
// bind to one that has been stepped and not reset.
class DirectSqlite final : public DirectStore {
  public:
    // Opens an existing file only: without the create flag a missing path throws. The upserts
    // leave created_at out of their update lists, so a second push of the same document changes
    // updated_at and keeps the first created_at.
    explicit DirectSqlite(const std::string& path)
        : db_(path, SQLite::OPEN_READWRITE),
          counters_(db_, "SELECT last_seq, next_invoice_number FROM companies WHERE id = ?1"),
          seen_(db_, "SELECT seq FROM events WHERE company = ?1 AND event_id = ?2"),
          insert_(db_,
                  "INSERT INTO events (company, seq, event_id, device_id, entity, action, "
                  "payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
          held_number_(db_,
                       "SELECT invoice_number FROM invoice_numbers "
                       "WHERE company = ?1 AND invoice_id = ?2"),
          number_taken_(db_,
                        "SELECT 1 FROM invoice_numbers WHERE company = ?1 AND invoice_number = ?2"),
          assign_(db_,
                  "INSERT INTO invoice_numbers (company, invoice_id, invoice_number, "
                  "assigned_at) VALUES (?1, ?2, ?3, ?4)"),
          document_(db_, R"SQL(
              INSERT INTO documents (company, invoice_id, invoice_number, customer_id,
                  invoice_date, customer_name, first_name, last_name, plate, service_type,
                  amount_cents, payment_method, status, is_estimate, payload, created_at,
                  updated_at)
              VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '', ?10, ?11, ?12, 0, ?13, ?14, ?14)
              ON CONFLICT (company, invoice_id) DO UPDATE SET
                  invoice_number = excluded.invoice_number, customer_id = excluded.customer_id,
                  invoice_date = excluded.invoice_date, customer_name = excluded.customer_name,
                  first_name = excluded.first_name, last_name = excluded.last_name,
                  plate = excluded.plate, service_type = excluded.service_type,
                  amount_cents = excluded.amount_cents,
                  payment_method = excluded.payment_method, status = excluded.status,
                  is_estimate = excluded.is_estimate, payload = excluded.payload,
                  updated_at = excluded.updated_at)SQL"),
          item_(db_, R"SQL(
              INSERT INTO items (company, item_id, invoice_id, name, payload, updated_at)
              VALUES (?1, ?2, ?3, ?4, ?5, ?6)
              ON CONFLICT (company, item_id) DO UPDATE SET invoice_id = excluded.invoice_id,
                  name = excluded.name, payload = excluded.payload,
                  updated_at = excluded.updated_at)SQL"),
          customer_(db_, R"SQL(
              INSERT INTO customers (company, customer_id, payload, updated_at)
              VALUES (?1, ?2, ?3, ?4)
              ON CONFLICT (company, customer_id) DO UPDATE SET payload = excluded.payload,
                  updated_at = excluded.updated_at)SQL"),
          finish_(db_,
                  "UPDATE companies SET last_seq = ?1, next_invoice_number = ?2, "
                  "last_seen_at = ?3 WHERE id = ?4") {
        // Lets BEGIN IMMEDIATE wait up to 10,000 ms for another connection's write lock instead of
        // failing at once.
        db_.exec("PRAGMA busy_timeout = 10000");
    }

    void push(std::int64_t company, const std::string& device,
              const std::vector<DirectEvent>& events) override {
        // Takes the write lock before the counters are read, so no other writer can move last_seq
        // or next_invoice_number between this read and the update at the end.
        db_.exec("BEGIN IMMEDIATE");
        counters_.reset();
        counters_.bind(1, company);
        if (!counters_.executeStep()) throw std::runtime_error("no such company");
        long long seq = counters_.getColumn(0).getInt64();
        long long next = counters_.getColumn(1).getInt64();
        // Ends the read once both columns are copied out; after a reset there is no current row to
        // read them from.
        counters_.reset();
        // Adds one log row under the next seq. An empty dev marks the row that announces a number:
        // it gets the pushed event's id with "-n" added, so the two rows have different ids. With
        // last_seq at 10, a batch of one invoice, two lines and a customer stores five rows, 11 to
        // 15, the announcement being 12.
        auto append = [&](const DirectEvent& e, const std::string& dev) {
            insert_.reset();
            insert_.bind(1, company);
            insert_.bind(2, static_cast<std::int64_t>(++seq));
            // The suffixed id is a temporary string; bind copies it, so it need not live until
            // exec.
            insert_.bind(3, dev.empty() ? e.event_id + "-n" : e.event_id);
            insert_.bind(4, dev);
            insert_.bind(5, e.entity);
            insert_.bind(6, e.action);
            insert_.bind(7, e.payload);
            insert_.bind(8, kNow);
            insert_.exec();
        };
        for (const DirectEvent& e : events) {
            seen_.reset();
            seen_.bind(1, company);
            seen_.bind(2, e.event_id);
            // Sees rows written earlier in this transaction too, so an id repeated within the
            // batch is stored once. A skipped event uses up neither a seq nor an invoice number.
            if (seen_.executeStep()) continue;
            if (e.entity == "invoice") {
                held_number_.reset();
                held_number_.bind(1, company);
                held_number_.bind(2, e.key);
                long long n = 0;
                // An invoice pushed again under a new event id keeps the number it was first
                // given.
                if (held_number_.executeStep()) {
                    n = held_number_.getColumn(0).getInt64();
                } else {
                    // Steps past numbers already in use. With next at 1000 and both 1000 and 1001
                    // taken, n ends as 1002 and next as 1003, which is what finish_ stores.
                    for (;;) {
                        n = next++;
                        number_taken_.reset();
                        number_taken_.bind(1, company);
                        number_taken_.bind(2, static_cast<std::int64_t>(n));
                        if (!number_taken_.executeStep()) break;
                    }
                    assign_.reset();
                    assign_.bind(1, company);
                    assign_.bind(2, e.key);
                    assign_.bind(3, static_cast<std::int64_t>(n));
                    assign_.bind(4, kNow);
                    assign_.exec();
                }
                append(e, device);
                document_.reset();
                document_.bind(1, company);
                document_.bind(2, e.key);
                document_.bind(3, static_cast<std::int64_t>(n));
                document_.bind(4, e.customer_id);
                document_.bind(5, e.invoice_date);
                document_.bind(6, e.customer_name);
                document_.bind(7, e.first_name);
                document_.bind(8, e.last_name);
                document_.bind(9, e.plate);
                document_.bind(10, static_cast<std::int64_t>(e.amount_cents));
                document_.bind(11, e.payment_method);
                document_.bind(12, e.status);
                document_.bind(13, e.payload);
                document_.bind(14, kNow);
                document_.exec();
                append(e, "");  // the number's announcement
            } else if (e.entity == "invoice_item") {
                item_.reset();
                item_.bind(1, company);
                item_.bind(2, e.key);
                item_.bind(3, e.parent);
                item_.bind(4, e.item_name);
                item_.bind(5, e.payload);
                item_.bind(6, kNow);
                item_.exec();
                append(e, device);
            } else {
                customer_.reset();
                customer_.bind(1, company);
                customer_.bind(2, e.key);
                customer_.bind(3, e.payload);
                customer_.bind(4, kNow);
                customer_.exec();
                append(e, device);
            }
        }
        // A SELECT left on a row, as seen_ is when the last event was a duplicate, would keep its
        // read transaction open past the COMMIT. These resets end such reads first.
        seen_.reset();
        held_number_.reset();
        number_taken_.reset();
        finish_.reset();
        finish_.bind(1, static_cast<std::int64_t>(seq));
        finish_.bind(2, static_cast<std::int64_t>(next));
        finish_.bind(3, kNow);
        finish_.bind(4, company);
        finish_.exec();
        db_.exec("COMMIT");
    }

    // Reads the company's whole log from seq 0, not just what is new. Announcement rows have an
    // empty device_id, so a named device gets those for its own invoices too. bytes is added to,
    // not set, so the caller must start it at zero.
    long long pull(std::int64_t company, const std::string& device, std::size_t& bytes) override {
        SQLite::Statement q(db_,
                            "SELECT seq, event_id, entity, action, payload FROM events "
                            "WHERE company = ?1 AND seq > ?2 AND device_id <> ?3 ORDER BY seq");
        q.bind(1, company);
        q.bind(2, static_cast<std::int64_t>(0));
        q.bind(3, device);
        long long rows = 0;
        while (q.executeStep()) {
            (void)q.getColumn(0).getInt64();
            // Counts event_id, entity, action and payload, not seq. A row with "t-i-1", "invoice",
            // "upsert" and a 400-byte payload adds 5 + 7 + 6 + 400 = 418. getText comes first so
            // that getBytes gives the length of the text form.
            for (int c = 1; c <= 4; ++c) {
                (void)q.getColumn(c).getText();
                bytes += static_cast<std::size_t>(q.getColumn(c).getBytes());
            }
            ++rows;
        }
        return rows;
    }

    long long count_events(std::int64_t company) override {
        SQLite::Statement q(db_, "SELECT COUNT(*) FROM events WHERE company = ?1");
        q.bind(1, company);
        // COUNT without GROUP BY yields one row even for a company with no events, so the column
        // can be read without testing the step.
        q.executeStep();
        return q.getColumn(0).getInt64();
    }

    std::int64_t company_row(const std::string& username) override {
        SQLite::Statement q(db_, "SELECT id FROM companies WHERE username = ?1");
        q.bind(1, username);
        if (!q.executeStep()) throw std::runtime_error("no company " + username);
        return q.getColumn(0).getInt64();
    }

  private:
    // Must stay declared before the statements: members are built in declaration order, and each
    // statement is prepared on this connection.
    SQLite::Database db_;
    SQLite::Statement counters_, seen_, insert_, held_number_, number_taken_, assign_, document_,
        item_, customer_, finish_;
};

// ---------------------------------------------------------------------------
// PostgreSQL: prepared statements through libpq.

class DirectPg final : public DirectStore {
  public:
    // The message belongs to the connection, so it is copied before PQfinish. The connection is
    // closed here because a constructor that throws gets no destructor call.
    explicit DirectPg(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(c_) != CONNECTION_OK) {
            std::string why = PQerrorMessage(c_);
            PQfinish(c_);
            throw std::runtime_error("cannot connect: " + why);
        }
        // The row lock makes pushes for one company take turns, so the counters stay valid until
        // COMMIT. NO KEY UPDATE still lets other transactions insert rows whose foreign keys refer
        // to the company.
        prepare("counters",
                "SELECT last_seq, next_invoice_number FROM companies WHERE id = $1 "
                "FOR NO KEY UPDATE");
        prepare("held",
                "SELECT event_id, seq FROM events WHERE company = $1 "
                "AND event_id = ANY (string_to_array($2::text, ','))");
        prepare("insert",
                "INSERT INTO events (company, seq, event_id, device_id, entity, action, "
                "payload, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
                "ON CONFLICT (company, event_id) DO NOTHING");
        prepare("held_number",
                "SELECT invoice_number FROM invoice_numbers WHERE company = $1 AND "
                "invoice_id = $2");
        prepare("assign",
                "INSERT INTO invoice_numbers (company, invoice_id, invoice_number, assigned_at) "
                "VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING");
        prepare("document", R"SQL(
            INSERT INTO documents (company, invoice_id, invoice_number, customer_id,
                invoice_date, customer_name, first_name, last_name, plate, service_type,
                amount_cents, payment_method, status, is_estimate, payload, created_at,
                updated_at)
            VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, '', $10, $11, $12, 0, $13, $14, $14)
            ON CONFLICT (company, invoice_id) DO UPDATE SET
                invoice_number = EXCLUDED.invoice_number, customer_id = EXCLUDED.customer_id,
                invoice_date = EXCLUDED.invoice_date, customer_name = EXCLUDED.customer_name,
                first_name = EXCLUDED.first_name, last_name = EXCLUDED.last_name,
                plate = EXCLUDED.plate, service_type = EXCLUDED.service_type,
                amount_cents = EXCLUDED.amount_cents, payment_method = EXCLUDED.payment_method,
                status = EXCLUDED.status, is_estimate = EXCLUDED.is_estimate,
                payload = EXCLUDED.payload, updated_at = EXCLUDED.updated_at)SQL");
        prepare("item", R"SQL(
            INSERT INTO items (company, item_id, invoice_id, name, payload, updated_at)
            VALUES ($1, $2, $3, $4, $5, $6)
            ON CONFLICT (company, item_id) DO UPDATE SET invoice_id = EXCLUDED.invoice_id,
                name = EXCLUDED.name, payload = EXCLUDED.payload,
                updated_at = EXCLUDED.updated_at)SQL");
        prepare("customer", R"SQL(
            INSERT INTO customers (company, customer_id, payload, updated_at)
            VALUES ($1, $2, $3, $4)
            ON CONFLICT (company, customer_id) DO UPDATE SET payload = EXCLUDED.payload,
                updated_at = EXCLUDED.updated_at)SQL");
        prepare("finish",
                "UPDATE companies SET last_seq = $2, next_invoice_number = $3, "
                "last_seen_at = $4 WHERE id = $1");
        prepare("pull",
                "SELECT seq, event_id, entity, action, payload FROM events "
                "WHERE company = $1 AND seq > $2 AND device_id <> $3 ORDER BY seq");
        prepare("company_row", "SELECT id FROM companies WHERE username = $1");
        prepare("count_events", "SELECT COUNT(*) FROM events WHERE company = $1");
    }
    ~DirectPg() override { PQfinish(c_); }

    // Follows the same steps as the SQLite push, with fewer round trips: one query finds the
    // events already stored, and the inserts' conflict clauses catch the rest.
    void push(std::int64_t company, const std::string& device,
              const std::vector<DirectEvent>& events) override {
        const std::string co = std::to_string(company);
        run("BEGIN");
        Result counters = exec("counters", {co});
        if (PQntuples(counters.get()) != 1) throw std::runtime_error("no such company");
        long long seq = std::stoll(PQgetvalue(counters.get(), 0, 0));
        long long next = std::stoll(PQgetvalue(counters.get(), 0, 1));
        // Returns false when the event id is already stored. seq moves on only after a row went
        // in, so a conflict leaves no gap: at 10, a duplicate leaves 10 and the next new event
        // becomes 11.
        auto append = [&](const DirectEvent& e, const std::string& dev) {
            Result r = exec("insert", {co, std::to_string(seq + 1),
                                       dev.empty() ? e.event_id + "-n" : e.event_id, dev,
                                       e.entity, e.action, e.payload, kNow});
            if (std::string(PQcmdTuples(r.get())) == "0") return false;
            ++seq;
            return true;
        };
        // Which of the batch's events are stored already: one statement.
        std::string ids;
        // Joined with commas and split again by string_to_array in the query, so an event id must
        // not contain a comma.
        for (const DirectEvent& e : events) ids += (ids.empty() ? "" : ",") + e.event_id;
        Result held_rows = exec("held", {co, ids});
        std::set<std::string> held;
        for (int i = 0; i < PQntuples(held_rows.get()); ++i) held.insert(PQgetvalue(held_rows.get(), i, 0));
        for (const DirectEvent& e : events) {
            // The set is read once, before the loop, so it misses an id repeated inside this
            // batch; for that one append returns false and the event's own table is left alone.
            if (held.count(e.event_id)) continue;
            if (e.entity == "invoice") {
                // Within this branch held is the number lookup and hides the set of event ids
                // above.
                Result held = exec("held_number", {co, e.key});
                long long n = 0;
                if (PQntuples(held.get()) == 1) {
                    n = std::stoll(PQgetvalue(held.get(), 0, 0));
                } else {
                    // The insert is itself the test: a number in use makes DO NOTHING report 0
                    // rows, and the next one is tried. Only the number changes between tries, so
                    // the lookup for an invoice that already has one must come first.
                    for (;;) {
                        n = next++;
                        Result a = exec("assign", {co, e.key, std::to_string(n), kNow});
                        if (std::string(PQcmdTuples(a.get())) == "1") break;
                    }
                }
                if (!append(e, device)) continue;
                exec("document", {co, e.key, std::to_string(n), e.customer_id, e.invoice_date,
                                  e.customer_name, e.first_name, e.last_name, e.plate,
                                  std::to_string(e.amount_cents), e.payment_method, e.status,
                                  e.payload, kNow});
                append(e, "");  // the number's announcement
            } else if (e.entity == "invoice_item") {
                if (!append(e, device)) continue;
                exec("item", {co, e.key, e.parent, e.item_name, e.payload, kNow});
            } else {
                if (!append(e, device)) continue;
                exec("customer", {co, e.key, e.payload, kNow});
            }
        }
        exec("finish", {co, std::to_string(seq), std::to_string(next), kNow});
        run("COMMIT");
    }

    long long pull(std::int64_t company, const std::string& device, std::size_t& bytes) override {
        Result r = exec("pull", {std::to_string(company), "0", device});
        const int rows = PQntuples(r.get());
        for (int i = 0; i < rows; ++i) {
            (void)std::stoll(PQgetvalue(r.get(), i, 0));
            // libpq has fetched the complete result by now, so this loop only walks memory. The
            // same four columns are counted as in the SQLite pull.
            for (int c = 1; c <= 4; ++c) bytes += static_cast<std::size_t>(PQgetlength(r.get(), i, c));
        }
        return rows;
    }

    long long count_events(std::int64_t company) override {
        Result r = exec("count_events", {std::to_string(company)});
        return std::stoll(PQgetvalue(r.get(), 0, 0));
    }

    std::int64_t company_row(const std::string& username) override {
        Result r = exec("company_row", {username});
        if (PQntuples(r.get()) != 1) throw std::runtime_error("no company " + username);
        return std::stoll(PQgetvalue(r.get(), 0, 0));
    }

  private:
    using Result = std::unique_ptr<PGresult, void (*)(PGresult*)>;

    // Accepts a finished command or a SELECT, even one with no rows. On failure it clears r before
    // throwing, so callers clear or wrap the result only after check returns.
    void check(PGresult* r, const std::string& what) {
        ExecStatusType st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            std::string why = PQerrorMessage(c_);
            PQclear(r);
            throw std::runtime_error(what + ": " + why);
        }
    }
    void prepare(const char* name, const char* sql) {
        PGresult* r = PQprepare(c_, name, sql, 0, nullptr);
        check(r, name);
        PQclear(r);
    }
    void run(const char* sql) {
        PGresult* r = PQexec(c_, sql);
        check(r, sql);
        PQclear(r);
    }
    // Sends the parameters as text, in the order of $1, $2 and so on; the pointers refer into
    // params, which outlives the call. An empty string goes as an empty value, not NULL, which
    // matters for device_id: a NULL there would fail the <> test in pull and hide the row.
    Result exec(const char* name, const std::vector<std::string>& params) {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const auto& p : params) values.push_back(p.c_str());
        PGresult* r = PQexecPrepared(c_, name, static_cast<int>(values.size()), values.data(),
                                     nullptr, nullptr, 0);
        check(r, name);
        return Result(r, &PQclear);
    }

    // Owned by this object and closed once in the destructor, so a DirectPg must not be copied.
    PGconn* c_;
};

}  // namespace

// Throws if the file cannot be opened or lacks a table or column that the prepared statements
// name.
std::unique_ptr<DirectStore> direct_sqlite(const std::string& db_path) {
    return std::make_unique<DirectSqlite>(db_path);
}

// The returned store holds one open connection until it is destroyed; a failed connection or
// prepare throws.
std::unique_ptr<DirectStore> direct_postgres(const std::string& conninfo) {
    return std::make_unique<DirectPg>(conninfo);
}

}  // namespace velmora::cloud::bench
