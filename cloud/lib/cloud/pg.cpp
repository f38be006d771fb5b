#include "cloud/pg.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace velmora::cloud {

namespace {

// The tables of the SQLite store, in PostgreSQL's words. User names are
// unique without regard to case, as there.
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
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (!opts) {
        PQfreemem(err);
        throw std::invalid_argument("the PostgreSQL connection string cannot be read");
    }
    auto quoted = [](const std::string& v) {
        std::string q = "'";
        for (char ch : v) {
            if (ch == '\\' || ch == '\'') q += '\\';
            q += ch;
        }
        return q + "'";
    };
    std::string out, options;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val) continue;
        std::string k = o->keyword;
        if (k == "options") {
            options = o->val;
            continue;
        }
        out += k + "=" + quoted(o->val) + " ";
    }
    PQconninfoFree(opts);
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
    c_ = PQconnectdb(conninfo.c_str());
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
    std::string why = server_message(c);
    PQclear(r);
    throw PgError(why, code);
}

}  // namespace

PgResult PgConn::exec(const std::string& sql,
                      const std::vector<std::optional<std::string>>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        // Built by appending: GCC 12 warns (-Wrestrict) on "s" + to_string in Release.
        std::string name = "s";
        name += std::to_string(prepared_.size() + 1);
        pg_result* p =
            PQprepare(c_, name.c_str(), sql.c_str(), static_cast<int>(values.size()), nullptr);
        check(c_, p);
        PQclear(p);
        it = prepared_.emplace(sql, std::move(name)).first;
    }
    pg_result* r = PQexecPrepared(c_, it->second.c_str(), static_cast<int>(values.size()),
                                  values.data(), nullptr, nullptr, 0);
    check(c_, r);
    return PgResult(r);
}

bool PgConn::ok() const {
    return c_ && PQstatus(c_) == CONNECTION_OK;
}

void PgConn::run(const std::string& sql) {
    pg_result* r = PQexec(c_, sql.c_str());
    check(c_, r);
    PQclear(r);
}

}  // namespace velmora::cloud

namespace velmora::cloud {

void pg_create_schema(PgConn& db) {
    // Processes starting together would race on CREATE ... IF NOT EXISTS
    // (it is not atomic in PostgreSQL); one lock per database orders them.
    db.run("BEGIN");
    try {
        db.run("SELECT pg_advisory_xact_lock(7406519118)");
        db.run(kPgSchema);
        db.run("COMMIT");
    } catch (...) {
        try {
            db.run("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

}  // namespace velmora::cloud
