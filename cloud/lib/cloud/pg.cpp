#include "cloud/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

namespace velmora::cloud {

namespace {

// The tables of the SQLite store, in PostgreSQL's words. User names are
// unique without regard to case, as there. A start runs this only when one
// of the tables, indexes or columns named here is missing (see
// schema_objects): a change of another kind needs a check of its own.
constexpr const char* kPgSchema = R"SQL(
CREATE TABLE IF NOT EXISTS companies (
    id                  BIGSERIAL PRIMARY KEY,
    company_id          TEXT NOT NULL UNIQUE,
    username            TEXT NOT NULL,
    company_name        TEXT NOT NULL DEFAULT '',
    password_hash       TEXT NOT NULL,
    created_at          TEXT NOT NULL,
    last_seen_at        TEXT NOT NULL DEFAULT '',
    is_suspended        BIGINT NOT NULL DEFAULT 0,
    admin_notes         TEXT NOT NULL DEFAULT '',
    last_seq            BIGINT NOT NULL DEFAULT 0,
    next_invoice_number BIGINT NOT NULL DEFAULT 1
);
CREATE UNIQUE INDEX IF NOT EXISTS companies_username ON companies (lower(username));
CREATE TABLE IF NOT EXISTS tokens (
    id          BIGSERIAL,
    token_hash  TEXT PRIMARY KEY,
    company     BIGINT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    created_at  TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_company ON tokens(company);
CREATE TABLE IF NOT EXISTS events (
    id          BIGSERIAL PRIMARY KEY,
    company     BIGINT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    seq         BIGINT NOT NULL,
    event_id    TEXT NOT NULL,
    device_id   TEXT NOT NULL,
    entity      TEXT NOT NULL,
    action      TEXT NOT NULL,
    payload     TEXT NOT NULL,
    created_at  TEXT NOT NULL,
    UNIQUE (company, seq),
    UNIQUE (company, event_id)
);
CREATE TABLE IF NOT EXISTS invoice_numbers (
    company         BIGINT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    invoice_id      TEXT NOT NULL,
    invoice_number  BIGINT NOT NULL,
    assigned_at     TEXT NOT NULL,
    PRIMARY KEY (company, invoice_id),
    UNIQUE (company, invoice_number)
);
CREATE TABLE IF NOT EXISTS documents (
    id              BIGSERIAL,
    company         BIGINT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    invoice_id      TEXT NOT NULL,
    invoice_number  BIGINT NOT NULL DEFAULT 0,
    customer_id     TEXT NOT NULL DEFAULT '',
    invoice_date    TEXT NOT NULL DEFAULT '',
    customer_name   TEXT NOT NULL DEFAULT '',
    first_name      TEXT NOT NULL DEFAULT '',
    last_name       TEXT NOT NULL DEFAULT '',
    plate           TEXT NOT NULL DEFAULT '',
    service_type    TEXT NOT NULL DEFAULT '',
    amount_cents    BIGINT NOT NULL DEFAULT 0,
    payment_method  TEXT NOT NULL DEFAULT '',
    status          TEXT NOT NULL DEFAULT '',
    is_estimate     BIGINT NOT NULL DEFAULT 0,
    payload         TEXT NOT NULL,
    created_at      TEXT NOT NULL,
    updated_at      TEXT NOT NULL,
    PRIMARY KEY (company, invoice_id)
);
CREATE INDEX IF NOT EXISTS documents_customer ON documents(company, customer_id);
CREATE TABLE IF NOT EXISTS items (
    id          BIGSERIAL,
    company     BIGINT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    item_id     TEXT NOT NULL,
    invoice_id  TEXT NOT NULL,
    name        TEXT NOT NULL DEFAULT '',
    payload     TEXT NOT NULL,
    updated_at  TEXT NOT NULL,
    PRIMARY KEY (company, item_id)
);
CREATE INDEX IF NOT EXISTS items_invoice ON items(company, invoice_id);
CREATE TABLE IF NOT EXISTS customers (
    company     BIGINT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    customer_id TEXT NOT NULL,
    payload     TEXT NOT NULL,
    updated_at  TEXT NOT NULL,
    PRIMARY KEY (company, customer_id)
);
CREATE TABLE IF NOT EXISTS vehicles (
    company     BIGINT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
    vehicle_id  TEXT NOT NULL,
    customer_id TEXT NOT NULL DEFAULT '',
    payload     TEXT NOT NULL,
    updated_at  TEXT NOT NULL,
    PRIMARY KEY (company, vehicle_id)
);
CREATE INDEX IF NOT EXISTS vehicles_customer ON vehicles(company, customer_id);
-- Failed password checks, shared by every service process.
CREATE TABLE IF NOT EXISTS sign_in_throttle (
    key             TEXT PRIMARY KEY,
    failures        BIGINT NOT NULL DEFAULT 0,
    last_ms         BIGINT NOT NULL DEFAULT 0,
    busy_until_ms   BIGINT NOT NULL DEFAULT 0
);
-- Tables made before these columns (their order of arrival) existed.
ALTER TABLE tokens ADD COLUMN IF NOT EXISTS id BIGSERIAL;
ALTER TABLE documents ADD COLUMN IF NOT EXISTS id BIGSERIAL;
ALTER TABLE items ADD COLUMN IF NOT EXISTS id BIGSERIAL;
)SQL";

// Every connection's settings unless the connection string names its own:
// a server that cannot be reached is given up after a few seconds, a peer
// that vanished is noticed by TCP keepalives, and no statement runs
// forever.
constexpr long long kDefaultStatementTimeoutMs = 15000;
// How much longer than the statement time-out a call waits for an answer
// (a frozen server cannot end its own statements).
constexpr long long kClientGraceMs = 5000;
const std::pair<const char*, const char*> kDefaultParams[] = {
    {"connect_timeout", "5"},     {"keepalives", "1"},        {"keepalives_idle", "30"},
    {"keepalives_interval", "10"}, {"keepalives_count", "3"},
};

struct PgSettings {
    std::vector<std::pair<std::string, std::string>> params;
    long long statement_timeout_ms = kDefaultStatementTimeoutMs;
};

// The statement_timeout an `options` value sets, in milliseconds; -1 when
// it sets none, 0 for none at all.
long long statement_timeout_in(const std::string& options) {
    std::size_t at = options.find("statement_timeout");
    if (at == std::string::npos) return -1;
    std::size_t eq = options.find('=', at);
    if (eq == std::string::npos) return -1;
    std::size_t i = eq + 1;
    long long v = 0;
    bool digits = false;
    while (i < options.size() && options[i] >= '0' && options[i] <= '9') {
        v = v * 10 + (options[i++] - '0');
        digits = true;
        if (v > 100000000000LL) break;
    }
    if (!digits) return kDefaultStatementTimeoutMs;
    std::string unit;
    while (i < options.size() && std::isalpha(static_cast<unsigned char>(options[i]))) {
        unit += options[i++];
    }
    if (unit == "s") return v * 1000;
    if (unit == "min") return v * 60000;
    if (unit == "h") return v * 3600000;
    return v;  // ms, or no unit
}

// A connection string's parameters that it gives (never libpq's defaults),
// `options` apart.
struct GivenParams {
    std::vector<std::pair<std::string, std::string>> params;
    std::string options;
};

GivenParams given_params(const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (!opts) {
        // libpq's message quotes the text it could not read, which may be
        // the password: it is not passed on.
        PQfreemem(err);
        throw std::invalid_argument("the PostgreSQL connection string cannot be read");
    }
    GivenParams out;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val) continue;
        if (std::string(o->keyword) == "options") {
            out.options = o->val;
        } else {
            out.params.emplace_back(o->keyword, o->val);
        }
    }
    PQconninfoFree(opts);
    return out;
}

PgSettings pg_settings(const std::string& conninfo) {
    GivenParams parsed = given_params(conninfo);
    PgSettings out;
    out.params = std::move(parsed.params);
    std::string options = std::move(parsed.options);
    std::set<std::string> given;
    for (const auto& kv : out.params) given.insert(kv.first);
    for (const auto& [k, v] : kDefaultParams) {
        if (!given.count(k)) out.params.emplace_back(k, v);
    }
    long long own = statement_timeout_in(options);
    if (own < 0) {
        if (!options.empty()) options += ' ';
        options += "-c statement_timeout=" + std::to_string(kDefaultStatementTimeoutMs);
    } else {
        // 0 turns it off; the wait for an answer still ends.
        out.statement_timeout_ms = own > 0 ? own : 10 * kDefaultStatementTimeoutMs;
    }
    out.params.emplace_back("options", options);
    return out;
}

std::string server_message(pg_conn* c) {
    std::string m = PQerrorMessage(c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}

}  // namespace

namespace {

// What libpq read as a host list, a port list or a database name holds
// only what those can hold. A URI whose user name or password holds a raw
// "/" or "@" (instead of %2F, %40) is read by libpq with parts of the
// password as host, port or database: such a reading is refused, never
// shown.
bool plain_hosts(std::string_view hosts) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = hosts.find(',', from);
        std::string_view h = hosts.substr(from, comma == std::string_view::npos ? comma : comma - from);
        const bool socket_dir = !h.empty() && h.front() == '/';
        for (char ch : h) {
            const bool ok = socket_dir ? ch != '@'
                                       : (std::isalnum(static_cast<unsigned char>(ch)) ||
                                          ch == '.' || ch == '-' || ch == '_' || ch == ':' ||
                                          ch == '%' || ch == '[' || ch == ']');
            if (!ok) return false;
        }
        if (comma == std::string_view::npos) return true;
        from = comma + 1;
    }
}

bool plain_ports(std::string_view ports) {
    return ports.find_first_not_of("0123456789,") == std::string_view::npos;
}

bool plain_dbname(std::string_view db) {
    return db.find_first_of("/@") == std::string_view::npos;
}

}  // namespace

std::string describe_pg_target(const std::string& conninfo) {
    const std::invalid_argument unreadable(
        "the PostgreSQL connection string cannot be read (expected "
        "postgresql://user@host:port/database or key=value pairs; in a URI, "
        "write / and @ in the user name or password as %2F and %40)");
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (!opts) {
        // libpq's message quotes the text it could not read, which may be
        // the password: it is not passed on.
        PQfreemem(err);
        throw unreadable;
    }
    std::string host, hostaddr, port, dbname;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val) continue;
        std::string k = o->keyword;
        if (k == "host") host = o->val;
        if (k == "hostaddr") hostaddr = o->val;
        if (k == "port") port = o->val;
        if (k == "dbname") dbname = o->val;
    }
    PQconninfoFree(opts);
    if (host.empty()) host = hostaddr;
    if (!plain_hosts(host) || !plain_ports(port) || !plain_dbname(dbname)) throw unreadable;
    std::string out = "host " + (host.empty() ? std::string("(local socket)") : host);
    if (!port.empty()) out += " port " + port;
    out += " database " + (dbname.empty() ? std::string("(user's default)") : dbname);
    return out;
}

std::string pg_conninfo_in_schema(const std::string& conninfo, const std::string& schema) {
    GivenParams given = given_params(conninfo);
    auto quoted = [](const std::string& v) {
        std::string q = "'";
        for (char ch : v) {
            if (ch == '\\' || ch == '\'') q += '\\';
            q += ch;
        }
        return q + "'";
    };
    std::string out;
    for (const auto& [k, v] : given.params) out += k + "=" + quoted(v) + " ";
    std::string options = given.options;
    if (!options.empty()) options += ' ';
    options += "-c search_path=" + schema;
    return out + "options=" + quoted(options);
}

int PgResult::rows() const {
    return PQntuples(r_.get());
}
bool PgResult::null(int row, int col) const {
    return PQgetisnull(r_.get(), row, col) != 0;
}
std::string PgResult::text(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col),
                       static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
}
std::string_view PgResult::view(int row, int col) const {
    return std::string_view(PQgetvalue(r_.get(), row, col),
                            static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
}
std::int64_t PgResult::int64(int row, int col) const {
    return std::strtoll(PQgetvalue(r_.get(), row, col), nullptr, 10);
}
long long PgResult::affected() const {
    const char* n = PQcmdTuples(r_.get());
    return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}
void PgResult::clear(pg_result* r) {
    PQclear(r);
}

PgConn::PgConn(const std::string& conninfo) {
    const std::string target = describe_pg_target(conninfo);
    PgSettings settings = pg_settings(conninfo);
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : settings.params) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    wait_ms_ = settings.statement_timeout_ms + kClientGraceMs;
    c_ = PQconnectdbParams(keys.data(), values.data(), 0);
    if (!c_ || PQstatus(c_) != CONNECTION_OK) {
        // The server's message names host and user at most, never the password.
        std::string why = c_ ? server_message(c_) : "out of memory";
        if (c_) PQfinish(c_);
        c_ = nullptr;
        throw PgError("cannot connect to PostgreSQL (" + target + "): " + why, "08001");
    }
    // Quiet NOTICEs ("relation already exists, skipping") on every start.
    run("SET client_min_messages TO warning");
}

PgConn::~PgConn() {
    if (c_) PQfinish(c_);
}

namespace {

// Throws PgError unless `r` is a successful result; frees it then.
void check(pg_conn* c, pg_result* r) {
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return;
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string code = state ? state : "";
    std::string why = r ? std::string(PQresultErrorMessage(r)) : server_message(c);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    if (why.empty()) why = server_message(c);
    if (code.empty() && PQstatus(c) != CONNECTION_OK) code = "08006";
    PQclear(r);
    throw PgError(why, code);
}

}  // namespace

void PgConn::broken(const char* why) {
    if (c_) PQfinish(c_);
    c_ = nullptr;
    throw PgError(why, "08006");
}

pg_result* PgConn::wait_result() {
    // A database that does not answer (frozen, or gone without a word) is
    // given up after the statement time-out and a grace: the connection is
    // dropped, and the call answers that the store is unavailable.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms_);
    for (;;) {
        int flushed = PQflush(c_);
        if (flushed < 0) broken("the connection to PostgreSQL was lost");
        if (flushed == 0 && !PQisBusy(c_)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            if (c_) PQfinish(c_);
            c_ = nullptr;
            throw PgError("PostgreSQL did not answer in time", "57014");
        }
        pollfd p{PQsocket(c_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno != EINTR) broken("the connection to PostgreSQL was lost");
        if (r > 0 && (p.revents & POLLIN) && !PQconsumeInput(c_)) {
            broken("the connection to PostgreSQL was lost");
        }
    }
    // Every result of what was sent; the first failure is what counts.
    pg_result* first = nullptr;
    pg_result* failed = nullptr;
    for (pg_result* r; (r = PQgetResult(c_)) != nullptr;) {
        ExecStatusType st = PQresultStatus(r);
        bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
        if (!ok && !failed) {
            failed = r;
        } else if (ok && !first && !failed) {
            first = r;
        } else {
            PQclear(r);
        }
        // More results may wait for input while the server still works.
        while (PQisBusy(c_)) {
            pollfd p{PQsocket(c_), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 ||
                !PQconsumeInput(c_)) {
                if (first) PQclear(first);
                if (failed) PQclear(failed);
                if (c_) PQfinish(c_);
                c_ = nullptr;
                throw PgError("PostgreSQL did not answer in time", "57014");
            }
        }
    }
    if (failed) {
        if (first) PQclear(first);
        return failed;
    }
    return first;
}

PgResult PgConn::exec(const std::string& sql,
                      const std::vector<std::optional<std::string>>& params) {
    if (!c_) throw PgError("the connection to PostgreSQL was lost", "08006");
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        // Built by appending: GCC 12 warns (-Wrestrict) on "s" + to_string in Release.
        std::string name = "s";
        name += std::to_string(prepared_.size() + 1);
        if (!PQsendPrepare(c_, name.c_str(), sql.c_str(), static_cast<int>(values.size()),
                           nullptr)) {
            broken("the connection to PostgreSQL was lost");
        }
        pg_result* p = wait_result();
        check(c_, p);
        PQclear(p);
        it = prepared_.emplace(sql, std::move(name)).first;
    }
    if (!PQsendQueryPrepared(c_, it->second.c_str(), static_cast<int>(values.size()),
                             values.data(), nullptr, nullptr, 0)) {
        broken("the connection to PostgreSQL was lost");
    }
    pg_result* r = wait_result();
    check(c_, r);
    return PgResult(r);
}

bool PgConn::ok() const {
    return c_ && PQstatus(c_) == CONNECTION_OK;
}

void PgConn::run(const std::string& sql) {
    if (!c_) throw PgError("the connection to PostgreSQL was lost", "08006");
    if (!PQsendQuery(c_, sql.c_str())) broken("the connection to PostgreSQL was lost");
    pg_result* r = wait_result();
    check(c_, r);
    PQclear(r);
}

bool pg_unavailable(const PgError& e) {
    const std::string& s = e.sqlstate();
    // Connection trouble (08), cancelled or shut down (57), out of
    // resources (53), a lock or serialisation that gave up (55P03, 40001,
    // 40P01): worth trying again, not the caller's fault.
    return s.rfind("08", 0) == 0 || s.rfind("57", 0) == 0 || s.rfind("53", 0) == 0 ||
           s == "55P03" || s == "40001" || s == "40P01";
}

}  // namespace velmora::cloud

namespace velmora::cloud {

namespace {

// What the schema text makes: its tables (in their order there), indexes,
// and every column a table must have. A start that finds all of them has
// nothing to do.
struct SchemaObjects {
    std::vector<std::string> tables;
    std::vector<std::string> relations;  // tables and indexes
    std::vector<std::string> columns;    // "table.column"
};

SchemaObjects schema_objects() {
    SchemaObjects out;
    std::istringstream lines(kPgSchema);
    std::string line, table;
    auto word_after = [](const std::string& l, const std::string& lead) {
        std::size_t at = l.find(lead);
        if (at == std::string::npos) return std::string();
        std::size_t from = at + lead.size();
        std::size_t to = l.find_first_of(" (;", from);
        return l.substr(from, to == std::string::npos ? std::string::npos : to - from);
    };
    while (std::getline(lines, line)) {
        std::size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        std::string l = line.substr(first);
        if (l.rfind("--", 0) == 0) continue;
        if (std::string t = word_after(l, "CREATE TABLE IF NOT EXISTS "); !t.empty()) {
            table = t;
            out.tables.push_back(t);
            out.relations.push_back(t);
        } else if (std::string i = word_after(l, "INDEX IF NOT EXISTS "); !i.empty()) {
            out.relations.push_back(i);
        } else if (std::string a = word_after(l, "ALTER TABLE "); !a.empty()) {
            std::string c = word_after(l, "ADD COLUMN IF NOT EXISTS ");
            if (!c.empty()) out.columns.push_back(a + "." + c);
        } else if (l.rfind(")", 0) == 0) {
            table.clear();
        } else if (!table.empty() && std::islower(static_cast<unsigned char>(l[0]))) {
            // A column line; constraint lines (UNIQUE, PRIMARY KEY) are in capitals.
            out.columns.push_back(table + "." + l.substr(0, l.find(' ')));
        }
    }
    std::sort(out.columns.begin(), out.columns.end());
    out.columns.erase(std::unique(out.columns.begin(), out.columns.end()), out.columns.end());
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

// Reads the catalog only: true when every object of the schema is there.
bool schema_current(PgConn& db, const SchemaObjects& want) {
    PgResult r = db.exec(
        "SELECT (SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = current_schema() AND c.relname = ANY (string_to_array($1, ','))), "
        "(SELECT count(*) FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
        "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema() "
        "AND a.attnum > 0 AND NOT a.attisdropped "
        "AND c.relname || '.' || a.attname = ANY (string_to_array($2, ',')))",
        {joined(want.relations), joined(want.columns)});
    return r.int64(0, 0) == static_cast<std::int64_t>(want.relations.size()) &&
           r.int64(0, 1) == static_cast<std::int64_t>(want.columns.size());
}

// The schema's tables that exist already, in the schema's order.
std::vector<std::string> existing_tables(PgConn& db, const SchemaObjects& want) {
    PgResult r = db.exec(
        "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') "
        "AND c.relname = ANY (string_to_array($1, ','))",
        {joined(want.tables)});
    std::set<std::string> there;
    for (int i = 0; i < r.rows(); ++i) there.insert(r.text(i, 0));
    std::vector<std::string> out;
    for (const auto& t : want.tables) {
        if (there.count(t)) out.push_back(t);
    }
    return out;
}

}  // namespace

void pg_create_schema(PgConn& db) {
    static const SchemaObjects want = schema_objects();
    // Most starts find everything there: they read the catalog and change
    // nothing, so they take no lock that a live push could meet.
    if (schema_current(db, want)) return;
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 1;; ++attempt) {
        db.run("BEGIN");
        try {
            // Processes starting together would race on CREATE ... IF NOT
            // EXISTS (it is not atomic in PostgreSQL); one lock per
            // database orders them, and the second finds the work done.
            db.run("SELECT pg_advisory_xact_lock(7406519118)");
            if (!schema_current(db, want)) {
                // Every table the changes touch, in one statement, in the
                // order every statement and transaction of the service takes
                // them (companies first, documents before items): no live
                // transaction can wait on this one while holding what it
                // waits for, so live pushes only wait. It gives up after a
                // few seconds (pushes meanwhile wait behind it) and tries
                // again.
                std::vector<std::string> tables = existing_tables(db, want);
                if (!tables.empty()) {
                    db.run("SET LOCAL statement_timeout = 5000");
                    db.run("LOCK TABLE " + joined(tables) + " IN ACCESS EXCLUSIVE MODE");
                    db.run("SET LOCAL statement_timeout = " +
                           std::to_string(kDefaultStatementTimeoutMs));
                }
                db.run(kPgSchema);
            }
            db.run("COMMIT");
            return;
        } catch (const PgError& e) {
            try {
                db.run("ROLLBACK");
            } catch (...) {
            }
            const std::string& st = e.sqlstate();
            const bool busy = st == "57014" || st == "55P03" || st == "40P01" || st == "40001";
            if (!busy || attempt >= 20 || !db.ok()) throw;
            std::this_thread::sleep_for(
                std::chrono::milliseconds(100 + std::uniform_int_distribution<int>(0, 400)(rng)));
        }
    }
}

}  // namespace velmora::cloud
