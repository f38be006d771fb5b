/*
 * Opens the SQLite connections, builds and upgrades the schema, and supplies prepared statements,
 * write transactions, settings, time stamps and ids. A new file goes through init_db before
 * migrate_db, because the second alters tables that the first creates; each does its work in one
 * WriteGroup, so a failed step undoes the whole upgrade. Queries with values go through
 * Db::cached, which binds them to statements that live as long as the connection. WriteGroup asks
 * SQLite itself whether a transaction is open, so nested writers need not tell each other.
 */
#include "store/db.h"

#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "platform/clock_parts.h"
#include "platform/paths.h"

namespace velmora::store {

namespace {

// Tables as first created; later columns come from the migration lists.
const char* const kCreateScript = R"SQL(
CREATE TABLE IF NOT EXISTS settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS customers (
    customer_id   TEXT PRIMARY KEY,
    first_name    TEXT NOT NULL DEFAULT '',
    last_name     TEXT NOT NULL DEFAULT '',
    company_name  TEXT NOT NULL DEFAULT '',
    phone         TEXT NOT NULL DEFAULT '',
    email         TEXT NOT NULL DEFAULT '',
    address       TEXT NOT NULL DEFAULT '',
    city          TEXT NOT NULL DEFAULT '',
    state         TEXT NOT NULL DEFAULT '',
    zip           TEXT NOT NULL DEFAULT '',
    referral_code TEXT NOT NULL DEFAULT '',
    created_at    TEXT NOT NULL,
    updated_at    TEXT NOT NULL,
    synced        INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS vehicles (
    vehicle_id  TEXT PRIMARY KEY,
    customer_id TEXT NOT NULL REFERENCES customers(customer_id),
    vin         TEXT NOT NULL DEFAULT '',
    plate       TEXT NOT NULL DEFAULT '',
    make        TEXT NOT NULL DEFAULT '',
    model       TEXT NOT NULL DEFAULT '',
    year        TEXT NOT NULL DEFAULT '',
    updated_at  TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS invoices (
    invoice_id     TEXT PRIMARY KEY,
    invoice_number INTEGER NOT NULL DEFAULT 0,
    customer_id    TEXT NOT NULL DEFAULT '',
    customer_name  TEXT NOT NULL DEFAULT '',
    first_name     TEXT NOT NULL DEFAULT '',
    last_name      TEXT NOT NULL DEFAULT '',
    company_name   TEXT NOT NULL DEFAULT '',
    invoice_date   TEXT NOT NULL DEFAULT '',
    plate          TEXT NOT NULL DEFAULT '',
    vin            TEXT NOT NULL DEFAULT '',
    year           TEXT NOT NULL DEFAULT '',
    make           TEXT NOT NULL DEFAULT '',
    model          TEXT NOT NULL DEFAULT '',
    amount_cents   INTEGER NOT NULL DEFAULT 0,
    payment_method TEXT NOT NULL DEFAULT '',
    status         TEXT NOT NULL DEFAULT 'DRAFT',
    notes          TEXT NOT NULL DEFAULT '',
    is_estimate    INTEGER NOT NULL DEFAULT 0,
    from_mobile    INTEGER NOT NULL DEFAULT 0,
    pdf_path       TEXT NOT NULL DEFAULT '',
    created_at     TEXT NOT NULL,
    updated_at     TEXT NOT NULL,
    synced         INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS invoice_lines (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id TEXT NOT NULL REFERENCES invoices(invoice_id) ON DELETE CASCADE,
    vin        TEXT NOT NULL DEFAULT '',
    plate      TEXT NOT NULL DEFAULT '',
    odometer   TEXT NOT NULL DEFAULT '',
    year       TEXT NOT NULL DEFAULT '',
    make       TEXT NOT NULL DEFAULT '',
    model      TEXT NOT NULL DEFAULT '',
    service    TEXT NOT NULL DEFAULT '',
    result     TEXT NOT NULL DEFAULT '',
    cert       TEXT NOT NULL DEFAULT '',
    discount   REAL NOT NULL DEFAULT 0.0,
    price      REAL NOT NULL DEFAULT 0.0
);
CREATE TABLE IF NOT EXISTS accounts (
    company_name TEXT PRIMARY KEY,
    total_owed   REAL NOT NULL DEFAULT 0.0,
    updated_at   TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS account_payments (
    payment_id   TEXT PRIMARY KEY,
    account_name TEXT NOT NULL,
    amount_cents INTEGER NOT NULL,
    date         TEXT NOT NULL,
    note         TEXT NOT NULL DEFAULT '',
    created_at   TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_account_payments_name ON account_payments(account_name);
CREATE TABLE IF NOT EXISTS account_history (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    company_name TEXT NOT NULL,
    entry_date   TEXT NOT NULL,
    type         TEXT NOT NULL,
    amount       REAL NOT NULL,
    note         TEXT NOT NULL DEFAULT '',
    invoice_id   TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS outbox (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id   TEXT NOT NULL UNIQUE,
    entity     TEXT NOT NULL,
    action     TEXT NOT NULL,
    payload    TEXT NOT NULL,
    created_at TEXT NOT NULL,
    record_key TEXT NOT NULL DEFAULT '',
    mark       INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS record_marks (
    record_key TEXT PRIMARY KEY,
    mark       INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS kept_upserts (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    record_key TEXT NOT NULL,
    seq        INTEGER NOT NULL,
    entity     TEXT NOT NULL,
    action     TEXT NOT NULL,
    payload    TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS outbox_rejected (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    outbox_id   INTEGER NOT NULL,
    event_id    TEXT NOT NULL,
    entity      TEXT NOT NULL,
    action      TEXT NOT NULL,
    payload     TEXT NOT NULL,
    created_at  TEXT NOT NULL,
    status      INTEGER NOT NULL,
    answer      TEXT NOT NULL DEFAULT '',
    rejected_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_deletes (
    kind       TEXT NOT NULL,
    record_id  TEXT NOT NULL,
    created_at TEXT NOT NULL,
    attempts   INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (kind, record_id)
);
CREATE TABLE IF NOT EXISTS sync_state (
    key TEXT PRIMARY KEY,
    val TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_vehicles_plate ON vehicles(plate);
CREATE INDEX IF NOT EXISTS idx_vehicles_vin ON vehicles(vin);
CREATE INDEX IF NOT EXISTS idx_invoices_date ON invoices(invoice_date);
CREATE INDEX IF NOT EXISTS idx_invoices_customer ON invoices(customer_id);
CREATE INDEX IF NOT EXISTS idx_invoices_plate ON invoices(plate);
)SQL";

// Look-up indexes of our own: the customer name keys are matched on every
// save and every pulled event, and vehicles are deleted by owner.
const char* const kLookupIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_customers_person_key
    ON customers(UPPER(TRIM(first_name || ' ' || last_name)));
CREATE INDEX IF NOT EXISTS idx_customers_company_key ON customers(UPPER(company_name));
CREATE INDEX IF NOT EXISTS idx_vehicles_customer ON vehicles(customer_id);
)SQL";

// `decl` is pasted as it stands into ALTER TABLE. SQLite adds a NOT NULL column only when it has a
// default other than NULL, so each entry in the lists below carries one, and rows already stored
// read as that default.
struct Column {
    const char* name;
    const char* decl;
};

const Column kInvoiceMigration[] = {
    {"veh_state", "TEXT NOT NULL DEFAULT 'CA'"},
    {"owner_first", "TEXT NOT NULL DEFAULT ''"},
    {"owner_last", "TEXT NOT NULL DEFAULT ''"},
    {"account_id", "TEXT NOT NULL DEFAULT ''"},
    {"po_number", "TEXT NOT NULL DEFAULT ''"},
    {"reason_for_test", "TEXT NOT NULL DEFAULT ''"},
    {"referred_from", "TEXT NOT NULL DEFAULT ''"},
    {"tire_pressure", "INTEGER NOT NULL DEFAULT 0"},
    {"reg_due_date", "TEXT NOT NULL DEFAULT ''"},
    {"test_result", "TEXT NOT NULL DEFAULT ''"},
    {"cert_number", "TEXT NOT NULL DEFAULT ''"},
    {"first_test_invoice", "TEXT NOT NULL DEFAULT ''"},
    {"first_test_date", "TEXT NOT NULL DEFAULT ''"},
};

// Lines stored before these columns existed read qty 1 and unit_price 0.0, so multiplying the two
// need not give their `price`.
const Column kLineMigration[] = {
    {"product_code", "TEXT NOT NULL DEFAULT ''"},   {"qty", "INTEGER NOT NULL DEFAULT 1"},
    {"unit_cost", "REAL NOT NULL DEFAULT 0.0"},     {"unit_price", "REAL NOT NULL DEFAULT 0.0"},
    {"discount_terms", "TEXT NOT NULL DEFAULT ''"}, {"line_notes", "TEXT NOT NULL DEFAULT ''"},
};

// The create script already has both columns, so this list acts only on an outbox table that was
// made without them.
const Column kOutboxMigration[] = {
    {"record_key", "TEXT NOT NULL DEFAULT ''"},
    {"mark", "INTEGER NOT NULL DEFAULT 0"},
};

// The account triggers insert a row with nothing but company_name and updated_at, so a column
// added here must be able to fill itself from its default. The defaults '[]' and '{}' are an empty
// JSON array and object, which parse where an empty text would not.
const Column kAccountMigration[] = {
    {"contact_name", "TEXT NOT NULL DEFAULT ''"},
    {"phone", "TEXT NOT NULL DEFAULT ''"},
    {"email", "TEXT NOT NULL DEFAULT ''"},
    {"address1", "TEXT NOT NULL DEFAULT ''"},
    {"address2", "TEXT NOT NULL DEFAULT ''"},
    {"city", "TEXT NOT NULL DEFAULT ''"},
    {"state", "TEXT NOT NULL DEFAULT ''"},
    {"zip", "TEXT NOT NULL DEFAULT ''"},
    {"account_status", "TEXT NOT NULL DEFAULT 'Active'"},
    {"tax_exempt", "INTEGER NOT NULL DEFAULT 0"},
    {"require_po", "INTEGER NOT NULL DEFAULT 0"},
    {"payment_types", "TEXT NOT NULL DEFAULT '[]'"},
    {"custom_pricing", "TEXT NOT NULL DEFAULT '{}'"},
};

}  // namespace

std::vector<std::string> table_columns(Db& db, const std::string& table);

namespace {

// Compares case exactly, though SQLite does not: a name in a migration list has to be spelled as
// the table spells it, or the column counts as missing and ALTER TABLE refuses the duplicate.
bool has(const std::vector<std::string>& cols, const char* name) {
    for (const auto& c : cols)
        if (c == name) return true;
    return false;
}

// Table and column names here are constants of this file, never data.
template <size_t N>
void add_missing(Db& db, const char* table, const Column (&list)[N]) {
    // Read once before the loop, so a list must not name the same column twice; the second ALTER
    // TABLE would fail.
    std::vector<std::string> cols = table_columns(db, table);
    for (const Column& c : list) {
        if (!has(cols, c.name)) {
            // SQLite cannot bind table or column names as parameters, hence the joined text. It
            // goes through exec and not the cache because each such statement runs at most once
            // per file.
            db.exec(std::string("ALTER TABLE ") + table + " ADD COLUMN " + c.name + " " + c.decl);
        }
    }
}

}  // namespace

DbPtr get_db() {
    return get_db(platform::db_path());
}

namespace {

DbPtr open_db(const std::filesystem::path& path, int threading) {
    auto db = std::make_unique<Db>(path.string(),
                                   SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | threading);
    // Comes first so that the statements below can already wait for another connection's lock
    // instead of failing at once.
    db->setBusyTimeout(5000);
    // WAL lets other connections go on reading while one writes. The mode is stored in the file,
    // so setting it again changes nothing.
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA foreign_keys=ON");
    // 32 MB of page cache: a shop's whole file stays warm during big pulls.
    db->exec("PRAGMA cache_size=-32768");
    return db;
}

}  // namespace

// SQLite's mutex covers its own calls, not cache_ or the bindings of a borrowed statement, so
// threads that share a connection still have to take turns.
DbPtr get_db(const std::filesystem::path& path) {
    return open_db(path, SQLite::OPEN_FULLMUTEX);
}

DbPtr get_db_one_thread(const std::filesystem::path& path) {
    return open_db(path, SQLite::OPEN_NOMUTEX);
}

// Shared by the two SQLite callbacks below: on_statement counts in `started` and sets `pending`,
// then on_progress turns `pending` into an interrupt and records it in `injected`.
struct Db::FaultPoint {
    long fail_at = 0;
    long started = 0;
    bool pending = false;
    bool injected = false;
};

Db::Db(const std::string& path, int flags) : SQLite::Database(path, flags) {}

// Statements must be finalised while the handle is still open, and the callbacks must come off
// before the FaultPoint they point to is freed.
Db::~Db() {
    cache_.clear();
    stop_fault_injection();
}

namespace {

// Compares only the start of the text, ignoring case, after skipping blanks, newlines and tabs.
bool is_transaction_control(const char* sql) {
    while (*sql == ' ' || *sql == '\n' || *sql == '\t') ++sql;
    // SQLite reports the run of a trigger as an SQL comment, so "--" keeps trigger bodies out of
    // the count; a write that fires triggers counts once.
    for (const char* word : {"SAVEPOINT", "RELEASE", "ROLLBACK", "BEGIN", "COMMIT", "END", "--"}) {
        if (sqlite3_strnicmp(sql, word, static_cast<int>(std::strlen(word))) == 0) return true;
    }
    return false;
}

// Called as each statement starts; marks the chosen one so the progress
// handler, which runs next inside that statement, interrupts it.
int on_statement(unsigned type, void* ctx, void*, void* sql) {
    auto* f = static_cast<Db::FaultPoint*>(ctx);
    if (type != SQLITE_TRACE_STMT || is_transaction_control(static_cast<const char*>(sql))) return 0;
    ++f->started;
    // Equality makes exactly one statement fail: with fail_at 3 the third start sets `pending`,
    // and the fourth runs normally.
    if (f->fail_at > 0 && f->started == f->fail_at) f->pending = true;
    return 0;
}

// A non-zero return makes SQLite stop the running statement with SQLITE_INTERRUPT.
int on_progress(void* ctx) {
    auto* f = static_cast<Db::FaultPoint*>(ctx);
    if (!f->pending) return 0;
    // Cleared before returning, so the ROLLBACK that usually follows the failure is not
    // interrupted as well.
    f->pending = false;
    f->injected = true;
    return 1;
}

}  // namespace

// Each call starts a new count from zero, also when injection was already on.
void Db::fail_nth_statement(long n) {
    // The object is reused and overwritten in place, because SQLite may still hold its address
    // from an earlier call.
    if (!fault_) fault_ = std::make_unique<FaultPoint>();
    *fault_ = FaultPoint{};
    fault_->fail_at = n;
    sqlite3_trace_v2(getHandle(), SQLITE_TRACE_STMT, on_statement, fault_.get());
    // The interval of 1 calls the handler as often as SQLite allows, so the interrupt comes at the
    // start of the statement and not after some of its work.
    sqlite3_progress_handler(getHandle(), 1, on_progress, fault_.get());
}

// Unhooks both callbacks before freeing their context. Without a FaultPoint it does nothing, so
// the destructor can call it on every connection.
void Db::stop_fault_injection() {
    if (!fault_) return;
    sqlite3_trace_v2(getHandle(), 0, nullptr, nullptr);
    sqlite3_progress_handler(getHandle(), 0, nullptr, nullptr);
    fault_.reset();
}

// The count goes away with the FaultPoint, so read it, and fault_injected(), before
// stop_fault_injection(); afterwards they give 0 and false.
long Db::statements_started() const {
    return fault_ ? fault_->started : 0;
}

bool Db::fault_injected() const {
    return fault_ && fault_->injected;
}

// A SELECT left half-read would hold its read transaction open, so the reset has to happen even
// when the caller stops after one row. Resetting a statement that has just failed reports its
// error again, which SQLiteCpp throws; it is swallowed because an exception leaving a destructor
// during unwinding ends the program.
Db::Cached::~Cached() {
    try {
        s_.reset();
        s_.clearBindings();
    } catch (...) {
    }
}

// The key is the exact SQL text, so values have to be bound and not written into it, or every new
// value would add a statement that stays until the connection closes. The map holds pointers, so a
// borrowed statement keeps its address while others are added.
Db::Cached Db::cached(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        // The statement is prepared before the map takes it; SQL that does not compile throws and
        // leaves no entry.
        it = cache_.emplace(sql, std::make_unique<SQLite::Statement>(*this, sql)).first;
    }
    return Cached(*it->second);
}

void init_db(Db& db) {
    WriteGroup g(db);
    db.exec(kCreateScript);
    if (!has(table_columns(db, "invoice_lines"), "remote_item_id")) {
        db.exec("ALTER TABLE invoice_lines ADD COLUMN remote_item_id TEXT NOT NULL DEFAULT ''");
    }
    db.exec("DROP INDEX IF EXISTS idx_invoice_lines_remote_item_id");
    // The column defaults to '', so a unique index over all rows would refuse the second line
    // without a remote id. The WHERE limits uniqueness to lines that have one.
    db.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_invoice_lines_remote_item_id_partial "
        "ON invoice_lines(remote_item_id) WHERE remote_item_id <> ''");
    db.exec("CREATE INDEX IF NOT EXISTS idx_invoice_lines_invoice_id ON invoice_lines(invoice_id)");
    // SQLite uses an index on an expression only when the query spells that expression the same
    // way, so a look-up on UPPER(TRIM(...)) and its index have to change together.
    db.exec(kLookupIndexes);
    // The reports read invoices or estimates by date; a file from before the
    // estimate flag has neither to read.
    if (has(table_columns(db, "invoices"), "is_estimate"))
        db.exec("CREATE INDEX IF NOT EXISTS idx_invoices_estimate_date ON invoices(is_estimate, invoice_date)");
    g.commit();
}

// An account's balance is its charges less its payments, in whole cents; a
// charge is a stored document that is not an estimate, paid CHARGE (any
// case), of the company the account names (upper-cased, trimmed), whatever
// its status. These triggers keep `total_owed` equal to it in the same
// transaction as every change of a document or payment, whichever path
// makes it, and make the account of every charged company. A new account
// row counts everything from scratch; every later step moves it by whole
// cents, so no rounding builds up.
const char* const kAccountTriggers = R"SQL(
CREATE INDEX IF NOT EXISTS idx_invoices_charges ON invoices(UPPER(TRIM(company_name)))
    WHERE is_estimate = 0 AND UPPER(payment_method) = 'CHARGE';
CREATE TRIGGER IF NOT EXISTS account_counted AFTER INSERT ON accounts
BEGIN
    UPDATE accounts SET total_owed = (
        COALESCE((SELECT SUM(amount_cents) FROM invoices WHERE UPPER(TRIM(company_name)) = NEW.company_name
                  AND is_estimate = 0 AND UPPER(payment_method) = 'CHARGE'), 0)
        - COALESCE((SELECT SUM(amount_cents) FROM account_payments WHERE account_name = NEW.company_name), 0)
    ) / 100.0 WHERE company_name = NEW.company_name;
END;
CREATE TRIGGER IF NOT EXISTS charge_added AFTER INSERT ON invoices
WHEN NEW.is_estimate = 0 AND UPPER(NEW.payment_method) = 'CHARGE' AND TRIM(NEW.company_name) <> ''
BEGIN
    UPDATE accounts SET total_owed = (ROUND(total_owed * 100) + NEW.amount_cents) / 100.0,
        updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
        WHERE company_name = UPPER(TRIM(NEW.company_name));
    INSERT OR IGNORE INTO accounts (company_name, updated_at)
        VALUES (UPPER(TRIM(NEW.company_name)), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;
CREATE TRIGGER IF NOT EXISTS charge_changed
AFTER UPDATE OF is_estimate, payment_method, company_name, amount_cents ON invoices
WHEN (OLD.is_estimate = 0 AND UPPER(OLD.payment_method) = 'CHARGE')
  OR (NEW.is_estimate = 0 AND UPPER(NEW.payment_method) = 'CHARGE')
BEGIN
    UPDATE accounts SET total_owed = (ROUND(total_owed * 100) - OLD.amount_cents) / 100.0,
        updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
        WHERE company_name = UPPER(TRIM(OLD.company_name))
        AND OLD.is_estimate = 0 AND UPPER(OLD.payment_method) = 'CHARGE';
    UPDATE accounts SET total_owed = (ROUND(total_owed * 100) + NEW.amount_cents) / 100.0,
        updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
        WHERE company_name = UPPER(TRIM(NEW.company_name))
        AND NEW.is_estimate = 0 AND UPPER(NEW.payment_method) = 'CHARGE';
    INSERT OR IGNORE INTO accounts (company_name, updated_at)
        SELECT UPPER(TRIM(NEW.company_name)), strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
        WHERE NEW.is_estimate = 0 AND UPPER(NEW.payment_method) = 'CHARGE' AND TRIM(NEW.company_name) <> '';
END;
CREATE TRIGGER IF NOT EXISTS charge_removed AFTER DELETE ON invoices
WHEN OLD.is_estimate = 0 AND UPPER(OLD.payment_method) = 'CHARGE'
BEGIN
    UPDATE accounts SET total_owed = (ROUND(total_owed * 100) - OLD.amount_cents) / 100.0,
        updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
        WHERE company_name = UPPER(TRIM(OLD.company_name));
END;
CREATE TRIGGER IF NOT EXISTS payment_added AFTER INSERT ON account_payments
BEGIN
    UPDATE accounts SET total_owed = (ROUND(total_owed * 100) - NEW.amount_cents) / 100.0,
        updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
        WHERE company_name = NEW.account_name;
END;
)SQL";

// The triggers and indexes are created with IF NOT EXISTS, so editing their text changes nothing
// in a file that already has them; a new wording needs a DROP first.
void migrate_db(Db& db) {
    WriteGroup g(db);
    add_missing(db, "invoices", kInvoiceMigration);
    add_missing(db, "invoice_lines", kLineMigration);
    add_missing(db, "accounts", kAccountMigration);
    add_missing(db, "outbox", kOutboxMigration);
    // Has to follow add_missing, which may only now have created record_key.
    db.exec("CREATE INDEX IF NOT EXISTS idx_outbox_record_key ON outbox(record_key)");
    // In charge_added the UPDATE must precede the INSERT. For a known account the UPDATE adds the
    // charge and the INSERT is ignored: 12.34 owed plus 500 cents is (1234 + 500) / 100.0 = 17.34.
    // For a new company the UPDATE finds no row, and the INSERT fires account_counted, which sums
    // all its documents, this one included. The other way round, a first charge would count twice.
    if (has(table_columns(db, "invoices"), "is_estimate")) db.exec(kAccountTriggers);
    // A document's line list has a mark of its own; the marks stored before
    // it came from saves that sent the list, so they count for it once.
    db.exec(
        "INSERT OR IGNORE INTO record_marks (record_key, mark) SELECT 'lines:' || substr(record_key, 9), mark"
        " FROM record_marks WHERE record_key LIKE 'invoice:%'"
        " AND NOT EXISTS (SELECT 1 FROM sync_state WHERE key = 'line_list_marks')");
    // This row is what the NOT EXISTS above looks for, so it is written after the copy and in the
    // same group. The copy cuts the 8 characters of "invoice:", so 'invoice:a1' gives 'lines:a1'
    // with the same mark.
    db.exec("INSERT OR IGNORE INTO sync_state (key, val) VALUES ('line_list_marks', '1')");
    g.commit();
}

void init_db() {
    init_db(platform::db_path());
}
void migrate_db() {
    migrate_db(platform::db_path());
}
void init_db(const std::filesystem::path& path) {
    auto db = get_db(path);
    init_db(*db);
}
void migrate_db(const std::filesystem::path& path) {
    auto db = get_db(path);
    migrate_db(*db);
}

std::vector<std::string> table_columns(Db& db, const std::string& table) {
    std::vector<std::string> out;
    auto q = db.cached("SELECT name FROM pragma_table_info(?)");
    q->bind(1, table);
    while (q->executeStep()) out.push_back(q->getColumn(0).getString());
    return out;
}

std::string now_iso() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    // What is left after cutting to whole seconds, 0 to 999999 for any time since 1970.
    long long micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    // Stamps are taken for every row a pull writes: the calendar part is
    // formatted once per second.
    thread_local std::time_t last_t = -1;
    // Kept per thread, as last_t is, so the buffer needs no lock. last_t starts at -1, which no
    // present time equals, so the first call always formats.
    thread_local char last[40];
    if (t != last_t) {
        const std::tm tm = platform::utc_parts(t);
        std::strftime(last, sizeof last, "%Y-%m-%dT%H:%M:%S", &tm);
        last_t = t;
    }
    std::string s(last);
    if (micros != 0) {
        char frac[8] = {'.'};
        // Fills the digits from the right so that leading zeros stay: 4050 microseconds become
        // ".004050".
        for (int i = 6; i >= 1; --i) {
            frac[i] = static_cast<char>('0' + micros % 10);
            micros /= 10;
        }
        s.append(frac, 7);
    }
    return s;
}

// One generator per thread, so drawing needs no lock. Eight words of seed are used because a
// single 32-bit one would allow only about four billion sequences, making equal ids on two
// computers far more likely.
static std::mt19937_64& rng() {
    thread_local std::mt19937_64 gen([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }());
    return gen;
}

std::string new_uuid() {
    std::uint64_t hi = rng()();
    std::uint64_t lo = rng()();
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    // 32 hex digits, 4 dashes and the closing zero.
    char buf[37];
    // `hi` gives the first three groups and `lo` the last two. If the low 16 bits of `hi` were
    // drawn as abcd, the third group prints 4bcd.
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

// `def` stands in only for a missing row; a key stored with an empty value returns the empty text.
std::string get_setting(Db& db, const std::string& key, const std::string& def) {
    auto q = db.cached("SELECT value FROM settings WHERE key = ?");
    q->bind(1, key);
    if (q->executeStep()) return q->getColumn(0).getString();
    return def;
}

void set_setting(Db& db, const std::string& key, const std::string& value) {
    // Names no columns, so it relies on settings having exactly key and value, in that order.
    auto q = db.cached("INSERT OR REPLACE INTO settings VALUES (?, ?)");
    q->bind(1, key);
    q->bind(2, value);
    q->exec();
}

void set_setting(Db& db, const std::string& key, long long value) {
    set_setting(db, key, std::to_string(value));
}

// A missing row and one that does not start with a number both read as 0.
std::int64_t get_last_seq(Db& db) {
    auto q = db.cached("SELECT val FROM sync_state WHERE key = 'last_seq'");
    if (!q->executeStep()) return 0;
    try {
        return std::stoll(q->getColumn(0).getString());
    } catch (...) {
        return 0;
    }
}

// Stores whatever it is given, so the position can also move back, unlike raise_high_water, which
// only goes up.
void set_last_seq(Db& db, std::int64_t seq) {
    auto q = db.cached("INSERT OR REPLACE INTO sync_state VALUES ('last_seq', ?)");
    q->bind(1, std::to_string(seq));
    q->exec();
}

// Inner levels share one savepoint name: RELEASE and ROLLBACK TO act on the
// innermost savepoint of that name, and constant texts can stay prepared.
WriteGroup::WriteGroup(Db& db) : db_(db) {
    // Non-zero means no transaction is open, so this group becomes the outermost; one begun by
    // other means is noticed too. If BEGIN fails, the constructor throws and there is nothing to
    // roll back.
    if (sqlite3_get_autocommit(db_.getHandle()) != 0) {
        db_.cached("BEGIN IMMEDIATE")->exec();
        outermost_ = true;
    } else {
        db_.cached("SAVEPOINT velmora_wg")->exec();
    }
}

// Covers an early return or an exception before commit(). Errors are swallowed because another
// exception may already be unwinding.
WriteGroup::~WriteGroup() {
    if (!done_) {
        try {
            rollback();
        } catch (...) {
        }
    }
}

void WriteGroup::commit() {
    if (done_) return;
    if (outermost_) {
        db_.cached("COMMIT")->exec();
    } else {
        db_.cached("RELEASE SAVEPOINT velmora_wg")->exec();
    }
    // Set only once the statement has succeeded: if COMMIT throws, the group still counts as open
    // and the destructor rolls it back.
    done_ = true;
}

void WriteGroup::rollback() {
    if (done_) return;
    // Set first, unlike in commit(), so that a rollback that throws is not tried again by the
    // destructor.
    done_ = true;
    if (outermost_) {
        // Some errors (disk full, I/O) end the transaction by themselves.
        if (sqlite3_get_autocommit(db_.getHandle()) == 0) db_.cached("ROLLBACK")->exec();
        return;
    }
    // ROLLBACK TO leaves the savepoint open; RELEASE then closes it.
    db_.cached("ROLLBACK TO SAVEPOINT velmora_wg")->exec();
    db_.cached("RELEASE SAVEPOINT velmora_wg")->exec();
}

SingleWrite::SingleWrite(Db& db) {
    // Inside an open transaction group_ stays empty: commit() then does nothing, and leaving
    // without it undoes nothing, so the outer group decides about the statements already run.
    if (sqlite3_get_autocommit(db.getHandle()) != 0) group_.emplace(db);
}

void SingleWrite::commit() {
    if (group_) group_->commit();
}

// A network card's own address has the multicast bit clear, so this number cannot equal one. The
// smallest result, from a draw of 0, is "DESKTOP-1099511627776".
std::string random_device_id() {
    std::uint64_t n = rng()() & 0xFFFFFFFFFFFFULL;
    n |= 0x010000000000ULL;  // multicast bit of the first octet
    return "DESKTOP-" + std::to_string(n);
}

std::string stored_device_id(Db& db) {
    return get_setting(db, "device_id", "");
}

// Replaces any id already stored, and returns the new one only after the write went through.
std::string renew_device_id(Db& db) {
    std::string id = random_device_id();
    set_setting(db, "device_id", id);
    return id;
}

}  // namespace velmora::store
