#include "cloud/service.h"

#include <SQLiteCpp/Statement.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "cloud/text.h"

namespace velmora::cloud {

namespace {

using SQLite::Statement;

// ---------------------------------------------------------------------------
// Reading request members

// A member as text: strings as they are, numbers in their JSON form, anything
// else (absent, null, objects, arrays, booleans) as the empty text.
std::string text_of(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
}

std::string first_text(const json& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        std::string v = text_of(o, k);
        if (!v.empty()) return v;
    }
    return {};
}

bool present(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && !it->is_null();
}

std::optional<double> parse_decimal(const std::string& s) {
    std::string t = trim(s);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A whole number member: absent, null or "" count as 0; an integer, a number
// without fraction or the decimal text of a whole number is taken; anything
// else is refused.
long long whole_number(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_unsigned()) {
        auto u = it->get<unsigned long long>();
        if (u > 1000000000000000000ULL) throw ApiError(400, std::string(key) + " is too large");
        return static_cast<long long>(u);
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e18) {
            return static_cast<long long>(d);
        }
    } else if (it->is_string()) {
        std::string t = trim(it->get<std::string>());
        if (t.empty()) return 0;
        long long v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec == std::errc() && p == t.data() + t.size()) return v;
    }
    throw ApiError(400, std::string(key) + " is not a whole number");
}

// An amount in cents: numbers are rounded to the nearest cent, decimal text
// is accepted, absent or null count as 0.
long long cents_of(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    double d = 0;
    if (it->is_number()) {
        d = it->get<double>();
    } else if (it->is_string()) {
        std::string t = trim(it->get<std::string>());
        if (t.empty()) return 0;
        auto v = parse_decimal(t);
        if (!v) throw ApiError(400, std::string(key) + " is not a number");
        d = *v;
    } else {
        throw ApiError(400, std::string(key) + " is not a number");
    }
    if (!std::isfinite(d) || std::fabs(d) > 1e15) {
        throw ApiError(400, std::string(key) + " is out of range");
    }
    return std::llround(d);
}

bool truthy(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        std::string s = to_lower_ascii(trim(v.get<std::string>()));
        return s == "true" || s == "1" || s == "yes";
    }
    return false;
}

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

void require_id(const json& o, const char* key, const char* entity) {
    std::string v = text_of(o, key);
    if (v.empty()) throw ApiError(400, std::string(entity) + " event without " + key);
    if (!valid_id(v)) throw ApiError(400, std::string(entity) + " event with an invalid " + key);
}

void optional_id(const json& o, const char* key, const char* entity) {
    std::string v = text_of(o, key);
    if (!v.empty() && !valid_id(v)) {
        throw ApiError(400, std::string(entity) + " event with an invalid " + key);
    }
}

std::string required_string(const json& body, const char* key, std::size_t max_len) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        throw ApiError(400, std::string("missing field: ") + key);
    }
    std::string v = it->get<std::string>();
    if (v.size() > max_len) throw ApiError(400, std::string(key) + " is too long");
    return v;
}

const std::set<std::string>& known_entities() {
    static const std::set<std::string> k = {"customer", "vehicle", "service", "invoice",
                                            "invoice_item"};
    return k;
}

bool is_document_write(const std::string& action) {
    return action == "upsert" || action == "finalize" || action == "create" || action == "update" ||
           action == "insert";
}

// The month a document counts in: its document date, or when that does not
// start with YYYY-MM, the day the service first stored it.
constexpr const char* kMonthExpr =
    "(CASE WHEN invoice_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]*' "
    "THEN substr(invoice_date, 1, 7) ELSE substr(created_at, 1, 7) END)";

void append_int(std::string& out, long long v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, p);
}

// ---------------------------------------------------------------------------
// Writing a company's log and records inside one write transaction.

class CompanyTxn {
  public:
    CompanyTxn(SQLite::Database& db, std::int64_t company)
        : db_(db),
          company_(company),
          seen_(db, "SELECT 1 FROM events WHERE company = ?1 AND event_id = ?2"),
          insert_(db,
                  "INSERT INTO events (company, seq, event_id, device_id, entity, action, "
                  "payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
          now_(now_iso()) {
        Statement q(db, "SELECT last_seq, next_invoice_number FROM companies WHERE id = ?1");
        q.bind(1, company);
        if (!q.executeStep()) throw ApiError(401, "the company no longer exists");
        last_seq_ = q.getColumn(0).getInt64();
        next_number_ = q.getColumn(1).getInt64();
    }

    long long next_number() const { return next_number_; }

    bool holds_event(const std::string& event_id) {
        seen_.reset();
        seen_.bind(1, company_);
        seen_.bind(2, event_id);
        return seen_.executeStep();
    }

    long long append(const std::string& event_id, const std::string& device_id,
                     const std::string& entity, const std::string& action,
                     const std::string& payload) {
        ++last_seq_;
        insert_.reset();
        insert_.bind(1, company_);
        insert_.bind(2, static_cast<std::int64_t>(last_seq_));
        insert_.bind(3, event_id);
        insert_.bind(4, device_id);
        insert_.bind(5, entity);
        insert_.bind(6, action);
        insert_.bind(7, payload);
        insert_.bind(8, now_);
        insert_.exec();
        return last_seq_;
    }

    // An event the service itself records: every device pulls it.
    long long append_service_event(const std::string& entity, const std::string& action,
                                   const json& payload) {
        return append(uuid4(), "", entity, action, payload.dump());
    }

    // The number of a document: the one it already has, else a free number
    // that the pushing device already shows, else the company's next one.
    long long number_for(const std::string& invoice_id, long long pushed) {
        Statement& q = prepared(
            "SELECT invoice_number FROM invoice_numbers "
            "WHERE company = ?1 AND invoice_id = ?2");
        q.bind(1, company_);
        q.bind(2, invoice_id);
        if (q.executeStep()) return q.getColumn(0).getInt64();

        long long n = 0;
        if (pushed > 0 && !number_taken(pushed)) {
            n = pushed;
            if (next_number_ <= n) next_number_ = n + 1;
        } else {
            do {
                n = next_number_++;
            } while (number_taken(n));
        }
        Statement& ins = prepared(
            "INSERT INTO invoice_numbers (company, invoice_id, invoice_number, "
            "assigned_at) VALUES (?1, ?2, ?3, ?4)");
        ins.bind(1, company_);
        ins.bind(2, invoice_id);
        ins.bind(3, static_cast<std::int64_t>(n));
        ins.bind(4, now_);
        ins.exec();
        return n;
    }

    void store_document(const std::string& invoice_id, long long number, const json& p) {
        std::string status = upper(trim(text_of(p, "status")));
        bool estimate = status == "ESTIMATE";
        if (present(p, "finalized") && !truthy(p.at("finalized"))) estimate = true;
        std::string first = text_of(p, "first_name");
        std::string last = text_of(p, "last_name");
        std::string name = text_of(p, "customer_name");
        if (name.empty()) name = trim(first + " " + last);

        Statement& q = prepared(R"SQL(
            INSERT INTO documents (company, invoice_id, invoice_number, customer_id,
                invoice_date, customer_name, first_name, last_name, plate, service_type,
                amount_cents, payment_method, status, is_estimate, payload, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?16)
            ON CONFLICT (company, invoice_id) DO UPDATE SET
                invoice_number = excluded.invoice_number, customer_id = excluded.customer_id,
                invoice_date = excluded.invoice_date, customer_name = excluded.customer_name,
                first_name = excluded.first_name, last_name = excluded.last_name,
                plate = excluded.plate, service_type = excluded.service_type,
                amount_cents = excluded.amount_cents, payment_method = excluded.payment_method,
                status = excluded.status, is_estimate = excluded.is_estimate,
                payload = excluded.payload, updated_at = excluded.updated_at)SQL");
        q.bind(1, company_);
        q.bind(2, invoice_id);
        q.bind(3, static_cast<std::int64_t>(number));
        q.bind(4, trim(text_of(p, "customer_id")));
        q.bind(5, text_of(p, "invoice_date"));
        q.bind(6, name);
        q.bind(7, first);
        q.bind(8, last);
        q.bind(9, text_of(p, "plate"));
        q.bind(10, text_of(p, "service_type"));
        q.bind(11, static_cast<std::int64_t>(cents_of(p, "amount_cents")));
        q.bind(12, text_of(p, "payment_method"));
        q.bind(13, status);
        q.bind(14, estimate ? 1 : 0);
        q.bind(15, p.dump());
        q.bind(16, now_);
        q.exec();
    }

    void store_item(const std::string& item_id, const std::string& invoice_id, const json& p) {
        Statement& q = prepared(R"SQL(
            INSERT INTO items (company, item_id, invoice_id, name, payload, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6)
            ON CONFLICT (company, item_id) DO UPDATE SET invoice_id = excluded.invoice_id,
                name = excluded.name, payload = excluded.payload,
                updated_at = excluded.updated_at)SQL");
        q.bind(1, company_);
        q.bind(2, item_id);
        q.bind(3, invoice_id);
        q.bind(4, first_text(p, {"service", "name", "description"}));
        q.bind(5, p.dump());
        q.bind(6, now_);
        q.exec();
    }

    void store_customer(const std::string& customer_id, const json& p) {
        Statement& q = prepared(R"SQL(
            INSERT INTO customers (company, customer_id, payload, updated_at)
            VALUES (?1, ?2, ?3, ?4)
            ON CONFLICT (company, customer_id) DO UPDATE SET payload = excluded.payload,
                updated_at = excluded.updated_at)SQL");
        q.bind(1, company_);
        q.bind(2, customer_id);
        q.bind(3, p.dump());
        q.bind(4, now_);
        q.exec();
    }

    void store_vehicle(const std::string& vehicle_id, const json& p) {
        Statement& q = prepared(R"SQL(
            INSERT INTO vehicles (company, vehicle_id, customer_id, payload, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5)
            ON CONFLICT (company, vehicle_id) DO UPDATE SET customer_id = excluded.customer_id,
                payload = excluded.payload, updated_at = excluded.updated_at)SQL");
        q.bind(1, company_);
        q.bind(2, vehicle_id);
        q.bind(3, trim(text_of(p, "customer_id")));
        q.bind(4, p.dump());
        q.bind(5, now_);
        q.exec();
    }

    // Removes a document and its items; true when the document was stored.
    bool remove_document(const std::string& invoice_id) {
        exec2("DELETE FROM items WHERE company = ?1 AND invoice_id = ?2", invoice_id);
        return exec2("DELETE FROM documents WHERE company = ?1 AND invoice_id = ?2", invoice_id) >
               0;
    }

    void remove_item(const std::string& item_id) {
        exec2("DELETE FROM items WHERE company = ?1 AND item_id = ?2", item_id);
    }

    struct CustomerRemoval {
        bool known = false;
        std::vector<std::string> documents;
        int vehicles = 0;
    };

    // Removes a customer with its vehicles and documents (and their items).
    CustomerRemoval remove_customer(const std::string& customer_id) {
        CustomerRemoval r;
        Statement& docs = prepared(
            "SELECT invoice_id FROM documents WHERE company = ?1 AND customer_id = ?2 "
            "ORDER BY rowid");
        docs.bind(1, company_);
        docs.bind(2, customer_id);
        while (docs.executeStep()) r.documents.push_back(docs.getColumn(0).getString());
        for (const auto& id : r.documents) remove_document(id);
        r.vehicles =
            exec2("DELETE FROM vehicles WHERE company = ?1 AND customer_id = ?2", customer_id);
        int customers =
            exec2("DELETE FROM customers WHERE company = ?1 AND customer_id = ?2", customer_id);
        r.known = customers > 0 || r.vehicles > 0 || !r.documents.empty();
        return r;
    }

    void finish() {
        Statement& q = prepared(
            "UPDATE companies SET last_seq = ?1, next_invoice_number = ?2, "
            "last_seen_at = ?3 WHERE id = ?4");
        q.bind(1, static_cast<std::int64_t>(last_seq_));
        q.bind(2, static_cast<std::int64_t>(next_number_));
        q.bind(3, now_);
        q.bind(4, company_);
        q.exec();
    }

    long long last_seq() const { return last_seq_; }

  private:
    // Statements are prepared once per transaction and reused (a push runs
    // the same few statements for each of its events).
    Statement& prepared(const char* sql) {
        auto& slot = cache_[sql];
        if (!slot) {
            slot = std::make_unique<Statement>(db_, sql);
        } else {
            slot->reset();
            slot->clearBindings();
        }
        return *slot;
    }

    bool number_taken(long long n) {
        Statement& q =
            prepared("SELECT 1 FROM invoice_numbers WHERE company = ?1 AND invoice_number = ?2");
        q.bind(1, company_);
        q.bind(2, static_cast<std::int64_t>(n));
        return q.executeStep();
    }

    int exec2(const char* sql, const std::string& arg) {
        Statement& q = prepared(sql);
        q.bind(1, company_);
        q.bind(2, arg);
        return q.exec();
    }

    SQLite::Database& db_;
    std::int64_t company_;
    Statement seen_;
    Statement insert_;
    std::string now_;
    long long last_seq_ = 0;
    long long next_number_ = 1;
    std::map<const char*, std::unique_ptr<Statement>> cache_;
};

// ---------------------------------------------------------------------------
// A pushed batch, checked as a whole before anything is stored.

struct Incoming {
    std::string event_id;
    std::string entity;
    std::string action;
    json payload;
};

// Turns a pushed item into the form every device reads back: the item id as
// `id`, the pushed cents as `price_cents` for one unit, the discount in
// dollars. An item already in that form (it has `price_cents` or
// `unit_price_cents`) is kept as it is.
void to_pulled_item(json& p) {
    if (!present(p, "id") && present(p, "item_id")) p["id"] = p["item_id"];
    bool pushed_form =
        present(p, "price") && !present(p, "price_cents") && !present(p, "unit_price_cents");
    if (!pushed_form) return;
    p["price_cents"] = cents_of(p, "price");
    p.erase("price");
    if (present(p, "discount")) {
        p["discount"] = static_cast<double>(cents_of(p, "discount")) / 100.0;
    }
    if (!present(p, "qty")) p["qty"] = 1;
}

void check_event(const Incoming& ev) {
    const json& p = ev.payload;
    if (ev.entity == "invoice") {
        require_id(p, "invoice_id", "invoice");
        if (is_document_write(ev.action)) {
            if (whole_number(p, "invoice_number") < 0) {
                throw ApiError(400, "invoice_number is negative");
            }
            cents_of(p, "amount_cents");
            optional_id(p, "customer_id", "invoice");
        }
    } else if (ev.entity == "invoice_item") {
        std::string doc = first_text(p, {"invoice_id", "parent_id"});
        if (doc.empty()) throw ApiError(400, "invoice_item event without invoice_id");
        if (!valid_id(doc)) throw ApiError(400, "invoice_item event with an invalid invoice_id");
        std::string item = first_text(p, {"id", "item_id"});
        if (item.size() > 128) throw ApiError(400, "invoice_item event with an invalid item_id");
        if (!present(p, "price_cents") && !present(p, "unit_price_cents")) {
            cents_of(p, "price");
            cents_of(p, "discount");
        }
    } else if (ev.entity == "customer") {
        require_id(p, "customer_id", "customer");
    } else if (ev.entity == "vehicle") {
        optional_id(p, "vehicle_id", "vehicle");
        optional_id(p, "customer_id", "vehicle");
    }
}

std::vector<Incoming> parse_batch(const json& body, std::string& device_id) {
    if (!body.is_object()) throw ApiError(400, "the body is not a JSON object");
    auto dev = body.find("device_id");
    if (dev == body.end() || !dev->is_string()) throw ApiError(400, "missing field: device_id");
    device_id = dev->get<std::string>();
    if (!valid_id(device_id)) throw ApiError(400, "device_id has characters it may not have");
    auto evs = body.find("events");
    if (evs == body.end() || !evs->is_array()) throw ApiError(400, "missing field: events");
    if (evs->size() > kMaxEventsPerPush) {
        throw ApiError(
            400, "too many events in one push (at most " + std::to_string(kMaxEventsPerPush) + ")");
    }
    std::vector<Incoming> out;
    out.reserve(evs->size());
    std::size_t index = 0;
    for (const json& e : *evs) {
        std::string where = "events[" + std::to_string(index++) + "]: ";
        try {
            if (!e.is_object()) throw ApiError(400, "not an object");
            Incoming in;
            auto id = e.find("event_id");
            if (id == e.end() || !id->is_string()) throw ApiError(400, "missing field: event_id");
            in.event_id = id->get<std::string>();
            if (!valid_id(in.event_id))
                throw ApiError(400, "event_id has characters it may not have");
            auto ent = e.find("entity");
            if (ent == e.end() || !ent->is_string()) throw ApiError(400, "missing field: entity");
            in.entity = ent->get<std::string>();
            if (!known_entities().count(in.entity)) {
                throw ApiError(400, "unknown entity '" + printable(in.entity, 40) + "'");
            }
            auto act = e.find("action");
            if (act == e.end() || !act->is_string()) throw ApiError(400, "missing field: action");
            in.action = act->get<std::string>();
            if (!valid_name(in.action))
                throw ApiError(400, "action has characters it may not have");
            auto pl = e.find("payload");
            if (pl == e.end()) throw ApiError(400, "missing field: payload");
            if (pl->is_object()) {
                in.payload = *pl;
            } else if (pl->is_string()) {
                in.payload = json::parse(pl->get<std::string>(), nullptr, false);
                if (!in.payload.is_object()) throw ApiError(400, "payload is not a JSON object");
            } else {
                throw ApiError(400, "payload is not a JSON object");
            }
            check_event(in);
            out.push_back(std::move(in));
        } catch (const ApiError& err) {
            throw ApiError(err.status(), where + err.what());
        }
    }
    return out;
}

constexpr std::size_t kTokensKept = 100;
constexpr auto kTouchInterval = std::chrono::seconds(1);

}  // namespace

// ===========================================================================

Service::Service(ServiceConfig config)
    : config_(std::move(config)), store_(config_.db_path, config_.db_connections) {
    pepper_ = random_hex(32);
    dummy_hash_ = hash_password(random_hex(16), config_.pbkdf2_iterations);
    ensure_master_account();
}

Service::~Service() = default;

void Service::ensure_master_account() {
    if (config_.master_user.empty()) return;
    if (!valid_username(config_.master_user)) {
        throw std::invalid_argument("the master user name may hold letters, digits and . _ - @ +");
    }
    if (config_.master_password.size() < 6) {
        throw std::invalid_argument("the master password needs at least 6 characters");
    }
    std::string stored;
    std::optional<Company> c;
    {
        auto lease = store_.acquire();
        c = find_company(*lease, config_.master_user, &stored);
    }
    if (!c) {
        create_company(config_.master_user, config_.master_password, config_.master_company_name);
        return;
    }
    bool same = verify_password(config_.master_password, stored);
    std::string hash =
        same ? stored : hash_password(config_.master_password, config_.pbkdf2_iterations);
    store_.write([&](SQLite::Database& db) {
        Statement q(db, "UPDATE companies SET password_hash = ?1, is_suspended = 0 WHERE id = ?2");
        q.bind(1, hash);
        q.bind(2, c->id);
        q.exec();
    });
}

std::optional<Service::Company> Service::find_company(SQLite::Database& db,
                                                      const std::string& username,
                                                      std::string* password_hash) {
    Statement q(db,
                "SELECT id, company_id, username, company_name, is_suspended, password_hash "
                "FROM companies WHERE username = ?1");
    q.bind(1, username);
    if (!q.executeStep()) return std::nullopt;
    Company c;
    c.id = q.getColumn(0).getInt64();
    c.company_id = q.getColumn(1).getString();
    c.username = q.getColumn(2).getString();
    c.company_name = q.getColumn(3).getString();
    c.suspended = q.getColumn(4).getInt() != 0;
    if (password_hash) *password_hash = q.getColumn(5).getString();
    return c;
}

bool Service::check_password(const Company& c, const std::string& stored_hash,
                             const std::string& password) {
    std::string digest = sha256_hex(pepper_ + '\n' + password);
    {
        std::lock_guard<std::mutex> lock(verified_mu_);
        auto it = verified_.find(c.id);
        if (it != verified_.end() && it->second.first == stored_hash &&
            constant_time_equal(it->second.second, digest)) {
            return true;
        }
    }
    if (!verify_password(password, stored_hash)) return false;
    std::lock_guard<std::mutex> lock(verified_mu_);
    verified_[c.id] = {stored_hash, digest};
    return true;
}

bool Service::company_exists(const std::string& username) {
    auto lease = store_.acquire();
    return find_company(*lease, username).has_value();
}

std::string Service::create_company(const std::string& username, const std::string& password,
                                    const std::string& company_name) {
    if (!valid_username(username)) {
        throw ApiError(400, "username must be 1 to 64 letters, digits or . _ - @ +");
    }
    if (password.size() < 6) throw ApiError(400, "password must have at least 6 characters");
    if (password.size() > 256) throw ApiError(400, "password is too long");
    std::string name = trim(company_name);
    if (name.empty()) throw ApiError(400, "company_name is empty");
    if (name.size() > 200) throw ApiError(400, "company_name is too long");

    std::string hash = hash_password(password, config_.pbkdf2_iterations);
    std::string company_id = uuid4();
    store_.write([&](SQLite::Database& db) {
        if (find_company(db, username)) throw ApiError(409, "username is already taken");
        Statement q(db,
                    "INSERT INTO companies (company_id, username, company_name, password_hash, "
                    "created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
        q.bind(1, company_id);
        q.bind(2, username);
        q.bind(3, name);
        q.bind(4, hash);
        q.bind(5, now_iso());
        q.exec();
    });
    return company_id;
}

void Service::touch(std::int64_t company_row) {
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(touch_mu_);
        auto it = touched_.find(company_row);
        if (it != touched_.end() && now - it->second < kTouchInterval) return;
        touched_[company_row] = now;
    }
    store_.write([&](SQLite::Database& db) {
        Statement q(db, "UPDATE companies SET last_seen_at = ?1 WHERE id = ?2");
        q.bind(1, now_iso());
        q.bind(2, company_row);
        q.exec();
    });
}

Service::Company Service::authenticate(const Credentials& creds) {
    if (!creds.token.empty()) {
        auto lease = store_.acquire();
        Statement q(*lease,
                    "SELECT c.id, c.company_id, c.username, c.company_name, c.is_suspended "
                    "FROM tokens t JOIN companies c ON c.id = t.company WHERE t.token_hash = ?1");
        q.bind(1, sha256_hex(creds.token));
        if (q.executeStep()) {
            Company c;
            c.id = q.getColumn(0).getInt64();
            c.company_id = q.getColumn(1).getString();
            c.username = q.getColumn(2).getString();
            c.company_name = q.getColumn(3).getString();
            c.suspended = q.getColumn(4).getInt() != 0;
            if (c.suspended) throw ApiError(403, "this account is suspended");
            return c;
        }
    }
    if (!creds.username.empty() && !creds.password.empty()) {
        std::string stored;
        std::optional<Company> c;
        {
            auto lease = store_.acquire();
            c = find_company(*lease, creds.username, &stored);
        }
        if (c && check_password(*c, stored, creds.password)) {
            if (c->suspended) throw ApiError(403, "this account is suspended");
            return *c;
        }
        if (!c) verify_password(creds.password, dummy_hash_);
        throw ApiError(401, "invalid credentials");
    }
    if (!creds.token.empty()) throw ApiError(401, "invalid or expired token");
    throw ApiError(401, "authentication required");
}

Service::Company Service::authenticate_master(const Credentials& creds) {
    if (config_.master_user.empty()) {
        throw ApiError(403, "this service has no master account");
    }
    if (creds.username.empty() || creds.password.empty()) {
        throw ApiError(401, "master credentials required");
    }
    std::string stored;
    std::optional<Company> c;
    {
        auto lease = store_.acquire();
        c = find_company(*lease, creds.username, &stored);
    }
    bool ok = c && check_password(*c, stored, creds.password);
    if (!c) verify_password(creds.password, dummy_hash_);
    if (!ok) throw ApiError(401, "master credentials refused");
    if (to_lower_ascii(c->username) != to_lower_ascii(config_.master_user)) {
        throw ApiError(403, "not the master account");
    }
    touch(c->id);
    return *c;
}

Service::Company Service::target_company(const std::string& username) {
    if (!valid_username(username)) throw ApiError(400, "invalid username");
    auto lease = store_.acquire();
    auto c = find_company(*lease, username);
    if (!c) throw ApiError(404, "no such company");
    return *c;
}

// ---------------------------------------------------------------------------
// Company calls

json Service::login(const std::string& username, const std::string& password) {
    if (username.empty() || password.empty()) {
        throw ApiError(401, "username and password required");
    }
    std::string stored;
    std::optional<Company> c;
    {
        auto lease = store_.acquire();
        c = find_company(*lease, username, &stored);
    }
    bool ok = c && check_password(*c, stored, password);
    if (!c) verify_password(password, dummy_hash_);
    if (!ok) throw ApiError(401, "invalid username or password");
    if (c->suspended) throw ApiError(403, "this account is suspended");

    std::string token = random_hex(32);
    std::string now = now_iso();
    store_.write([&](SQLite::Database& db) {
        Statement ins(db,
                      "INSERT INTO tokens (token_hash, company, created_at) VALUES (?1, ?2, ?3)");
        ins.bind(1, sha256_hex(token));
        ins.bind(2, c->id);
        ins.bind(3, now);
        ins.exec();
        Statement prune(db,
                        "DELETE FROM tokens WHERE company = ?1 AND rowid NOT IN "
                        "(SELECT rowid FROM tokens WHERE company = ?1 ORDER BY rowid DESC "
                        "LIMIT ?2)");
        prune.bind(1, c->id);
        prune.bind(2, static_cast<std::int64_t>(kTokensKept));
        prune.exec();
        Statement seen(db, "UPDATE companies SET last_seen_at = ?1 WHERE id = ?2");
        seen.bind(1, now);
        seen.bind(2, c->id);
        seen.exec();
    });
    return json{{"success", true},
                {"token", token},
                {"company_id", c->company_id},
                {"company_name", c->company_name},
                {"username", c->username}};
}

json Service::push(const Credentials& creds, const json& body) {
    Company c = authenticate(creds);
    std::string device_id;
    std::vector<Incoming> batch = parse_batch(body, device_id);

    long long accepted = 0, duplicates = 0, last_seq = 0, next_number = 0;
    json numbers = json::object();
    store_.write([&](SQLite::Database& db) {
        CompanyTxn tx(db, c.id);
        std::set<std::string> in_batch;
        for (Incoming& ev : batch) {
            if (!in_batch.insert(ev.event_id).second || tx.holds_event(ev.event_id)) {
                ++duplicates;
                continue;
            }
            ++accepted;
            json& p = ev.payload;
            if (ev.entity == "invoice" && is_document_write(ev.action)) {
                std::string id = text_of(p, "invoice_id");
                long long pushed = whole_number(p, "invoice_number");
                long long number = tx.number_for(id, pushed);
                p["invoice_number"] = number;
                numbers[id] = number;
                tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
                tx.store_document(id, number, p);
                // The pushing device does not pull its own event back: tell
                // every device, that one included, which number it has.
                if (number != pushed) tx.append_service_event("invoice", ev.action, p);
            } else if (ev.entity == "invoice" && ev.action == "delete") {
                tx.remove_document(text_of(p, "invoice_id"));
                tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
            } else if (ev.entity == "invoice_item") {
                if (ev.action != "delete") to_pulled_item(p);
                std::string item = first_text(p, {"id", "item_id"});
                if (!item.empty()) {
                    if (ev.action == "delete") {
                        tx.remove_item(item);
                    } else {
                        tx.store_item(item, first_text(p, {"invoice_id", "parent_id"}), p);
                    }
                }
                tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
            } else if (ev.entity == "customer" && ev.action == "delete") {
                auto removed = tx.remove_customer(trim(text_of(p, "customer_id")));
                for (const auto& doc : removed.documents) {
                    tx.append_service_event("invoice", "delete", json{{"invoice_id", doc}});
                }
                tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
            } else if (ev.entity == "customer") {
                tx.store_customer(trim(text_of(p, "customer_id")), p);
                tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
            } else if (ev.entity == "vehicle" && ev.action != "delete") {
                std::string vid = text_of(p, "vehicle_id");
                if (!vid.empty()) tx.store_vehicle(vid, p);
                tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
            } else {
                tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
            }
        }
        tx.finish();
        last_seq = tx.last_seq();
        next_number = tx.next_number();
    });

    if (long long d = push_delay_ms_.load(); d > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(d));
    }
    return json{{"success", true},          {"accepted", accepted},
                {"duplicates", duplicates}, {"last_seq", last_seq},
                {"numbers", numbers},       {"next_invoice_number", next_number}};
}

std::unique_ptr<PullStream> Service::open_pull(const Credentials& creds,
                                               const std::string& device_id, long long since_seq,
                                               long long limit) {
    if (!valid_id(device_id)) throw ApiError(400, "invalid device id");
    if (since_seq < 0) throw ApiError(400, "since_seq must not be negative");
    if (limit < 0) throw ApiError(400, "limit must not be negative");
    Company c = authenticate(creds);
    touch(c.id);
    long long most = config_.max_events;
    if (limit > 0 && (most <= 0 || limit < most)) most = limit;
    return std::make_unique<PullStream>(store_.acquire(), c.id, device_id, since_seq, most);
}

std::string Service::pull(const Credentials& creds, const std::string& device_id,
                          long long since_seq) {
    auto stream = open_pull(creds, device_id, since_seq);
    std::string out;
    while (!stream->done()) stream->next(out, std::size_t(1) << 20);
    return out;
}

PullStream::PullStream(Store::Lease lease, std::int64_t company_row, const std::string& device_id,
                       long long since_seq, long long max_events)
    : lease_(std::move(lease)), max_(max_events > 0 ? max_events : 0), last_(since_seq) {
    query_ = std::make_unique<Statement>(*lease_, kPullSql);
    query_->bind(1, company_row);
    query_->bind(2, static_cast<std::int64_t>(since_seq));
    query_->bind(3, device_id);
    query_->bind(4, static_cast<std::int64_t>(max_ > 0 ? max_ + 1 : -1));
}

PullStream::~PullStream() {
    // Ends the read snapshot before the connection goes back to the pool.
    query_.reset();
}

void PullStream::next(std::string& out, std::size_t budget) {
    if (done_) return;
    const std::size_t stop_at = out.size() + budget;
    if (!started_) {
        out += "{\"events\":[";
        started_ = true;
    }
    bool more = false;
    bool finished = false;
    while (out.size() < stop_at) {
        if (!query_->executeStep()) {
            finished = true;
            break;
        }
        if (max_ > 0 && count_ == max_) {
            more = true;
            finished = true;
            break;
        }
        if (count_) out += ',';
        long long seq = query_->getColumn(0).getInt64();
        out += "{\"seq\":";
        append_int(out, seq);
        // Ids and names are checked on the way in (no quotes, no escapes);
        // payloads are stored as serialised JSON objects.
        auto text = [&](int col) {
            SQLite::Column c = query_->getColumn(col);
            out.append(c.getText(), static_cast<std::size_t>(c.getBytes()));
        };
        out += ",\"event_id\":\"";
        text(1);
        out += "\",\"entity\":\"";
        text(2);
        out += "\",\"action\":\"";
        text(3);
        out += "\",\"payload\":";
        text(4);
        out += '}';
        ++count_;
        last_ = seq;
    }
    if (!finished) return;
    out += "],\"count\":";
    append_int(out, count_);
    out += ",\"last_seq\":";
    append_int(out, last_);
    out += ",\"has_more\":";
    out += more ? "true" : "false";
    out += '}';
    done_ = true;
    query_.reset();
}

json Service::invoice_numbers(const Credentials& creds) {
    Company c = authenticate(creds);
    touch(c.id);
    auto lease = store_.acquire();
    Statement q(*lease,
                "SELECT invoice_id, invoice_number FROM invoice_numbers WHERE company = ?1 "
                "ORDER BY invoice_number");
    q.bind(1, c.id);
    json numbers = json::object();
    while (q.executeStep()) {
        numbers[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    }
    Statement n(*lease, "SELECT next_invoice_number FROM companies WHERE id = ?1");
    n.bind(1, c.id);
    long long next = n.executeStep() ? n.getColumn(0).getInt64() : 1;
    return json{{"success", true},
                {"numbers", numbers},
                {"count", numbers.size()},
                {"next_invoice_number", next}};
}

json Service::delete_invoice(const Credentials& creds, const std::string& invoice_id) {
    if (!valid_id(invoice_id)) throw ApiError(400, "invalid invoice id");
    Company c = authenticate(creds);
    long long seq = 0;
    store_.write([&](SQLite::Database& db) {
        CompanyTxn tx(db, c.id);
        if (!tx.remove_document(invoice_id)) throw ApiError(404, "no such invoice");
        seq = tx.append_service_event("invoice", "delete", json{{"invoice_id", invoice_id}});
        tx.finish();
    });
    return json{{"success", true}, {"deleted", invoice_id}, {"seq", seq}};
}

json Service::delete_customer(const Credentials& creds, const std::string& customer_id) {
    if (!valid_id(customer_id)) throw ApiError(400, "invalid customer id");
    Company c = authenticate(creds);
    json result;
    store_.write([&](SQLite::Database& db) {
        CompanyTxn tx(db, c.id);
        auto removed = tx.remove_customer(customer_id);
        if (!removed.known) throw ApiError(404, "no such customer");
        for (const auto& doc : removed.documents) {
            tx.append_service_event("invoice", "delete", json{{"invoice_id", doc}});
        }
        long long seq =
            tx.append_service_event("customer", "delete", json{{"customer_id", customer_id}});
        tx.finish();
        result = json{{"success", true},
                      {"deleted", customer_id},
                      {"invoices_deleted", removed.documents.size()},
                      {"vehicles_deleted", removed.vehicles},
                      {"seq", seq}};
    });
    return result;
}

// ---------------------------------------------------------------------------
// Master operations

json Service::master_companies(const Credentials& creds, const std::string& search_text) {
    authenticate_master(creds);
    std::string search = trim(search_text);
    if (search.size() > 100) throw ApiError(400, "search text is too long");
    std::string pattern = "%";
    for (char ch : search) {
        if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
        pattern += ch;
    }
    pattern += '%';

    auto lease = store_.acquire();
    Statement q(*lease, R"SQL(
        SELECT c.company_id, c.username, c.company_name, c.created_at, c.last_seen_at,
               c.is_suspended, c.admin_notes,
               (SELECT COUNT(*) FROM documents d WHERE d.company = c.id),
               c.next_invoice_number, c.last_seq
        FROM companies c
        WHERE ?1 = '' OR c.username LIKE ?2 ESCAPE '\' OR c.company_name LIKE ?2 ESCAPE '\'
        ORDER BY c.company_name COLLATE NOCASE, c.username COLLATE NOCASE)SQL");
    q.bind(1, search);
    q.bind(2, pattern);
    json companies = json::array();
    while (q.executeStep()) {
        companies.push_back(json{{"company_id", q.getColumn(0).getString()},
                                 {"username", q.getColumn(1).getString()},
                                 {"company_name", q.getColumn(2).getString()},
                                 {"created_at", q.getColumn(3).getString()},
                                 {"last_seen_at", q.getColumn(4).getString()},
                                 {"is_suspended", q.getColumn(5).getInt() != 0},
                                 {"admin_notes", q.getColumn(6).getString()},
                                 {"invoice_count", q.getColumn(7).getInt64()},
                                 {"next_invoice_number", q.getColumn(8).getInt64()},
                                 {"event_seq", q.getColumn(9).getInt64()}});
    }
    std::string week_ago = iso_utc(std::chrono::system_clock::now() - std::chrono::hours(24 * 7));
    Statement s(*lease, R"SQL(
        SELECT COUNT(*),
               COALESCE(SUM(last_seen_at <> '' AND last_seen_at >= ?1), 0),
               COALESCE(SUM(is_suspended <> 0), 0),
               (SELECT COUNT(*) FROM documents)
        FROM companies)SQL");
    s.bind(1, week_ago);
    s.executeStep();
    json stats{{"total_companies", s.getColumn(0).getInt64()},
               {"active_7d", s.getColumn(1).getInt64()},
               {"suspended_count", s.getColumn(2).getInt64()},
               {"total_invoices", s.getColumn(3).getInt64()}};
    return json{{"success", true}, {"companies", companies}, {"stats", stats}};
}

json Service::master_revenue(const Credentials& creds) {
    authenticate_master(creds);
    std::string month = current_month();
    auto lease = store_.acquire();
    Statement q(*lease,
                std::string("SELECT COUNT(*), COALESCE(SUM(amount_cents), 0) FROM documents "
                            "WHERE is_estimate = 0 AND ") +
                    kMonthExpr + " = ?1");
    q.bind(1, month);
    q.executeStep();
    return json{{"success", true},
                {"month", month},
                {"this_month_invoices", q.getColumn(0).getInt64()},
                {"this_month_cents", q.getColumn(1).getInt64()}};
}

json Service::master_create_account(const Credentials& creds, const json& body) {
    authenticate_master(creds);
    if (!body.is_object()) throw ApiError(400, "the body is not a JSON object");
    std::string username = trim(required_string(body, "username", 200));
    std::string password = required_string(body, "password", 1000);
    std::string company_name = required_string(body, "company_name", 1000);
    std::string id = create_company(username, password, company_name);
    return json{{"success", true},
                {"company_id", id},
                {"username", username},
                {"company_name", trim(company_name)}};
}

json Service::master_notes(const Credentials& creds, const std::string& username,
                           const json& body) {
    authenticate_master(creds);
    if (!body.is_object()) throw ApiError(400, "the body is not a JSON object");
    std::string notes = required_string(body, "notes", 10000);
    Company c = target_company(username);
    store_.write([&](SQLite::Database& db) {
        Statement q(db, "UPDATE companies SET admin_notes = ?1 WHERE id = ?2");
        q.bind(1, notes);
        q.bind(2, c.id);
        q.exec();
    });
    return json{{"success", true}, {"username", c.username}, {"admin_notes", notes}};
}

json Service::master_reset_password(const Credentials& creds, const json& body) {
    authenticate_master(creds);
    if (!body.is_object()) throw ApiError(400, "the body is not a JSON object");
    std::string username = trim(required_string(body, "username", 200));
    std::string password = required_string(body, "new_password", 1000);
    if (password.size() < 6) throw ApiError(400, "new_password must have at least 6 characters");
    if (password.size() > 256) throw ApiError(400, "new_password is too long");
    Company c = target_company(username);
    if (to_lower_ascii(c.username) == to_lower_ascii(config_.master_user)) {
        throw ApiError(400, "the master account's password is set where the service is started");
    }
    std::string hash = hash_password(password, config_.pbkdf2_iterations);
    store_.write([&](SQLite::Database& db) {
        Statement q(db, "UPDATE companies SET password_hash = ?1 WHERE id = ?2");
        q.bind(1, hash);
        q.bind(2, c.id);
        q.exec();
        // Devices signed in with the old password sign in again.
        Statement t(db, "DELETE FROM tokens WHERE company = ?1");
        t.bind(1, c.id);
        t.exec();
    });
    return json{{"success", true}, {"username", c.username}};
}

json Service::master_set_suspended(const Credentials& creds, const std::string& username,
                                   bool suspended) {
    authenticate_master(creds);
    Company c = target_company(username);
    if (suspended && to_lower_ascii(c.username) == to_lower_ascii(config_.master_user)) {
        throw ApiError(400, "the master account cannot be suspended");
    }
    store_.write([&](SQLite::Database& db) {
        Statement q(db, "UPDATE companies SET is_suspended = ?1 WHERE id = ?2");
        q.bind(1, suspended ? 1 : 0);
        q.bind(2, c.id);
        q.exec();
    });
    return json{{"success", true}, {"username", c.username}, {"is_suspended", suspended}};
}

json Service::master_delete_company(const Credentials& creds, const std::string& username) {
    authenticate_master(creds);
    Company c = target_company(username);
    if (to_lower_ascii(c.username) == to_lower_ascii(config_.master_user)) {
        throw ApiError(400, "the master account cannot be deleted");
    }
    store_.write([&](SQLite::Database& db) {
        Statement q(db, "DELETE FROM companies WHERE id = ?1");
        q.bind(1, c.id);
        q.exec();
    });
    {
        std::lock_guard<std::mutex> lock(verified_mu_);
        verified_.erase(c.id);
    }
    return json{{"success", true}, {"deleted", c.username}};
}

json Service::master_company_invoices(const Credentials& creds, const std::string& username) {
    authenticate_master(creds);
    Company c = target_company(username);
    auto lease = store_.acquire();
    Statement q(*lease, R"SQL(
        SELECT d.invoice_id, d.invoice_number, d.invoice_date, d.customer_name, d.first_name,
               d.last_name, d.plate, d.service_type, d.amount_cents, d.payment_method,
               d.is_estimate, d.status,
               COALESCE((SELECT group_concat(name, ', ') FROM
                   (SELECT i.name AS name FROM items i
                    WHERE i.company = d.company AND i.invoice_id = d.invoice_id AND i.name <> ''
                    GROUP BY i.name ORDER BY MIN(i.rowid))), '')
        FROM documents d WHERE d.company = ?1
        ORDER BY d.invoice_date DESC, d.invoice_number DESC, d.rowid DESC)SQL");
    q.bind(1, c.id);
    json invoices = json::array();
    while (q.executeStep()) {
        invoices.push_back(json{{"invoice_id", q.getColumn(0).getString()},
                                {"invoice_number", q.getColumn(1).getInt64()},
                                {"invoice_date", q.getColumn(2).getString()},
                                {"customer_name", q.getColumn(3).getString()},
                                {"first_name", q.getColumn(4).getString()},
                                {"last_name", q.getColumn(5).getString()},
                                {"plate", q.getColumn(6).getString()},
                                {"service_type", q.getColumn(7).getString()},
                                {"amount_cents", q.getColumn(8).getInt64()},
                                {"payment_method", q.getColumn(9).getString()},
                                {"is_estimate", q.getColumn(10).getInt() != 0},
                                {"status", q.getColumn(11).getString()},
                                {"service", q.getColumn(12).getString()}});
    }
    return json{{"success", true}, {"username", c.username}, {"invoices", invoices}};
}

json Service::master_company_monthly(const Credentials& creds, const std::string& username) {
    authenticate_master(creds);
    Company c = target_company(username);
    auto lease = store_.acquire();
    Statement q(*lease, std::string("SELECT ") + kMonthExpr +
                            " AS m, COUNT(*), COALESCE(SUM(amount_cents), 0) FROM documents "
                            "WHERE company = ?1 AND is_estimate = 0 GROUP BY m ORDER BY m DESC");
    q.bind(1, c.id);
    json monthly = json::array();
    while (q.executeStep()) {
        monthly.push_back(json{{"month", q.getColumn(0).getString()},
                               {"invoice_count", q.getColumn(1).getInt64()},
                               {"total_cents", q.getColumn(2).getInt64()}});
    }
    return json{{"success", true}, {"username", c.username}, {"monthly", monthly}};
}

json Service::master_clear_events(const Credentials& creds, const std::string& username) {
    authenticate_master(creds);
    Company c = target_company(username);
    json result;
    store_.write([&](SQLite::Database& db) {
        auto del = [&](const char* sql) {
            Statement q(db, sql);
            q.bind(1, c.id);
            return q.exec();
        };
        int events = del("DELETE FROM events WHERE company = ?1");
        int invoices = del("DELETE FROM documents WHERE company = ?1");
        del("DELETE FROM items WHERE company = ?1");
        int customers = del("DELETE FROM customers WHERE company = ?1");
        del("DELETE FROM vehicles WHERE company = ?1");
        Statement n(db, "SELECT next_invoice_number FROM companies WHERE id = ?1");
        n.bind(1, c.id);
        long long next = n.executeStep() ? n.getColumn(0).getInt64() : 1;
        result = json{{"success", true},
                      {"username", c.username},
                      {"events_deleted", events},
                      {"invoices_deleted", invoices},
                      {"customers_deleted", customers},
                      {"invoice_sequence", "preserved (next #" + std::to_string(next) + ")"},
                      {"next_invoice_number", next}};
    });
    return result;
}

}  // namespace velmora::cloud
