/*
 * Signs callers in by token or password and creates accounts, over a PostgreSQL store when a URI
 * is configured and a SQLite file otherwise. Password sign-ins go through password_company, which
 * takes a throttle slot, looks the name up, checks the password and reports the outcome. Passwords
 * that passed are remembered in memory, so repeated requests skip the slow hash. That memory and
 * the last-seen times are shared between requests, each under its own mutex.
 */
#include "cloud/service.h"

#include "cloud/pg_store.h"
#include "cloud/store_throttle.h"
#include "cloud/text.h"

namespace velmora::cloud {

namespace {

constexpr auto kTouchInterval = std::chrono::seconds(1);

}  // namespace

Service::Service(ServiceConfig config) : config_(std::move(config)) {
    if (config_.pg_uri.empty()) {
        store_ = std::make_unique<SqliteStore>(config_.db_path, config_.db_connections);
    } else {
        store_ = std::make_unique<PgStore>(config_.pg_uri, config_.db_connections);
    }
    // The throttle works on *store_, so the store has to exist first; the master account comes
    // last because it needs the store and the hashing settings.
    throttle_ = std::make_unique<StoreThrottle>(*store_, config_.throttle);
    pepper_ = random_hex(32);
    // Hashed with the configured iteration count, so a check against it takes as long as one
    // against an account hashed under the same setting.
    dummy_hash_ = hash_password(random_hex(16), config_.pbkdf2_iterations);
    ensure_master_account();
}

Service::~Service() = default;

// Brings the stored master account in line with the configuration at each start: creates it when
// absent, otherwise replaces its hash if the configured password no longer matches.
void Service::ensure_master_account() {
    if (config_.master_user.empty()) return;
    if (!valid_username(config_.master_user)) {
        throw std::invalid_argument("the master user name may hold letters, digits and . _ - @ +");
    }
    if (config_.master_password.size() < 6) {
        throw std::invalid_argument("the master password needs at least 6 characters");
    }
    std::optional<Company> c = store_->find_company(config_.master_user);
    if (!c) {
        try {
            create_company(config_.master_user, config_.master_password,
                           config_.master_company_name);
            return;
        } catch (const ApiError& e) {
            // Another process on the same database made it just now.
            if (e.status() != 409) throw;
        }
        c = store_->find_company(config_.master_user);
        if (!c) throw std::runtime_error("the master account could not be made");
    }
    // An unchanged password keeps its stored hash, so checks that other processes on this database
    // remember, which compare the hash text, still count.
    bool same = verify_password(config_.master_password, c->password_hash);
    std::string hash =
        same ? c->password_hash : hash_password(config_.master_password, config_.pbkdf2_iterations);
    store_->set_master_password(c->id, hash);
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
    // The slow check runs outside the lock, so one sign-in does not hold up the others. Two
    // threads may both check the same password and write equal entries, which does no harm. Wrong
    // passwords are not remembered.
    if (!verify_password(password, stored_hash)) return false;
    std::lock_guard<std::mutex> lock(verified_mu_);
    verified_[c.id] = {stored_hash, digest};
    return true;
}

namespace {

// What a password check answers when the database fails under it: the
// client tries again, and the process serves on.
ApiError database_unavailable() {
    return ApiError(503, "the service's database is not available; try again shortly", 1);
}

}  // namespace

std::optional<Service::Company> Service::password_company(const std::string& username,
                                                          const std::string& password,
                                                          const std::string& address) {
    long long wait = 0;
    try {
        // A result above 0 is the number of seconds to wait. Otherwise the check may go ahead, and
        // each path below must report it through finished().
        wait = throttle_->admit(username, address);
    } catch (const std::exception&) {
        throw database_unavailable();
    }
    if (wait > 0) {
        throw ApiError(429,
                       "too many failed sign-ins; try again in " + std::to_string(wait) +
                           (wait == 1 ? " second" : " seconds"),
                       wait);
    }
    using Outcome = PasswordThrottle::Outcome;
    // The check's slot is given back or kept here, never from a destructor:
    // the store may fail right then.
    std::optional<Company> c;
    // A name no account can have (it holds other than ASCII letters, digits
    // and . _ - @ +, or is not UTF-8) is a failed check without a look-up:
    // the stores would each compare it in their own way.
    const bool valid_name = valid_username(username);
    try {
        if (valid_name) c = store_->find_company(username);
    } catch (const std::exception&) {
        try {
            throttle_->finished(username, address, Outcome::Abandoned);
        } catch (const std::exception&) {
            // The slot stays counted as a failure: the safe side.
        }
        throw database_unavailable();
    }
    bool ok = c && check_password(*c, c->password_hash, password);
    // An unknown name costs as much time as a known one.
    if (!c && valid_name) verify_password(password, dummy_hash_);
    try {
        // The outcome is recorded before the caller hears it: if that fails, even a right password
        // is answered with 503.
        throttle_->finished(username, address, ok ? Outcome::Right : Outcome::Wrong);
    } catch (const std::exception&) {
        throw database_unavailable();
    }
    if (!ok) return std::nullopt;
    // Callers get the record without its hash.
    c->password_hash.clear();
    return c;
}

bool Service::company_exists(const std::string& username) {
    return store_->find_company(username).has_value();
}

std::string Service::create_company(const std::string& username, const std::string& password,
                                    const std::string& company_name) {
    if (!valid_username(username)) {
        throw ApiError(400, "username must be 1 to 64 letters, digits or . _ - @ +");
    }
    // Lengths here are counted in bytes, not characters: a company name of 101 two-byte letters is
    // 202 bytes and is refused.
    if (password.size() < 6) throw ApiError(400, "password must have at least 6 characters");
    if (password.size() > 256) throw ApiError(400, "password is too long");
    std::string name = trim(company_name);
    if (name.empty()) throw ApiError(400, "company_name is empty");
    if (name.size() > 200) throw ApiError(400, "company_name is too long");

    std::string hash = hash_password(password, config_.pbkdf2_iterations);
    std::string company_id = uuid4();
    // The insert itself tells whether the name is taken; a look-up beforehand could be overtaken
    // by another request for the same name.
    if (!store_->insert_company({company_id, username, name, hash, now_iso()})) {
        throw ApiError(409, "username is already taken");
    }
    return company_id;
}

void Service::touch(std::int64_t company_row) {
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(touch_mu_);
        auto it = touched_.find(company_row);
        if (it != touched_.end() && now - it->second < kTouchInterval) return;
        // The time is noted before the write, so requests arriving meanwhile return at once. Calls
        // at 0, 0.4 and 1.1 seconds write at 0 and 1.1.
        touched_[company_row] = now;
    }
    store_->touch(company_row, now_iso());
}

Service::Company Service::authenticate(const Credentials& creds) {
    // The token is tried first. An unknown one falls through to the user name and password if both
    // are present, but a suspended company's token ends here with 403.
    if (!creds.token.empty()) {
        if (auto c = store_->company_by_token(sha256_hex(creds.token))) {
            if (c->suspended) throw ApiError(403, "this account is suspended");
            return *c;
        }
    }
    if (!creds.username.empty() && !creds.password.empty()) {
        auto c = password_company(creds.username, creds.password, creds.address);
        if (!c) throw ApiError(401, "invalid credentials");
        // Tested after the password, so only someone who knows it learns that the account is
        // suspended.
        if (c->suspended) throw ApiError(403, "this account is suspended");
        return *c;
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
    auto c = password_company(creds.username, creds.password, creds.address);
    if (!c) throw ApiError(401, "master credentials refused");
    // The password has already been checked, so another company's right password gets 403 and a
    // wrong one 401. ASCII case is ignored, so a stored "Admin" matches a configured "admin".
    if (to_lower_ascii(c->username) != to_lower_ascii(config_.master_user)) {
        throw ApiError(403, "not the master account");
    }
    touch(c->id);
    return *c;
}

// Finds the company a master operation is aimed at: 400 for a name no account can have, 404 for
// one that is not there.
Service::Company Service::target_company(const std::string& username) {
    if (!valid_username(username)) throw ApiError(400, "invalid username");
    auto c = store_->find_company(username);
    if (!c) throw ApiError(404, "no such company");
    c->password_hash.clear();
    return *c;
}

}  // namespace velmora::cloud
