// The sync engine's loop and its thread, the connection each step opens,
// and the program's one engine. The push is in outbox.cpp, the pull in
// pull.cpp.
#include "sync/engine.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/deployment.h"
#include "sync/device_id.h"
#include "platform/paths.h"
#include "sync/log.h"

namespace velmora::sync {

namespace {
const CredentialSource& require_credentials(const CredentialSource* c) {
    if (!c) throw std::invalid_argument("SyncEngine needs a credential source");
    return *c;
}
}  // namespace

SyncEngine::SyncEngine(EngineConfig cfg)
    : cfg_(std::move(cfg)), client_(cfg_.api, require_credentials(cfg_.credentials)) {
    if (cfg_.apply_chunk == 0) cfg_.apply_chunk = 1;
}

SyncEngine::~SyncEngine() {
    stop();
    join();
}

void SyncEngine::set_on_change(std::function<void()> cb) {
    if (!cb) return set_on_changes(nullptr);
    set_on_changes([cb = std::move(cb)](std::shared_ptr<const PassChanges>) { cb(); });
}

void SyncEngine::set_on_changes(ChangesFn cb) {
    std::lock_guard<std::mutex> g(cb_mu_);
    on_change_ = std::move(cb);
}

void SyncEngine::keep_unreported(PassChanges changes) {
    if (changes.empty()) return;
    std::lock_guard<std::mutex> g(cb_mu_);
    unreported_.add(changes);
}

void SyncEngine::report_changes(store::Db& db, PassChanges changes) {
    try {
        changes.add_customers_of_documents(db);
    } catch (const std::exception&) {
        changes.unnamed_customer = true;  // the customers list reads all again
    }
    ChangesFn cb;
    auto all = std::make_shared<PassChanges>();
    {
        std::lock_guard<std::mutex> g(cb_mu_);
        cb = on_change_;
        *all = std::move(unreported_);
        unreported_ = PassChanges{};
    }
    all->add(changes);
    if (!cb) return;
    try {
        cb(std::move(all));
    } catch (...) {
    }
}

void SyncEngine::set_on_health(std::function<void(const SyncHealth&)> cb) {
    std::lock_guard<std::mutex> g(cb_mu_);
    on_health_ = std::move(cb);
}

SyncHealth SyncEngine::health() const {
    std::lock_guard<std::mutex> g(health_mu_);
    return health_;
}

bool SyncEngine::_flush(std::string* error) {
    std::size_t sent = 0;
    const bool ok = push_step(error, &sent);
    note_push(ok, sent);
    return ok;
}

bool SyncEngine::_pull(std::string* error) {
    bool ok = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        ok = pull_locked(error);
    }
    note_pull(ok);
    return ok;
}

void SyncEngine::note_push(bool ok, std::size_t sent) {
    std::int64_t waiting = 0;
    if (!ok) {
        // Counted after the step: what a clerk's saves since then added waits too.
        try {
            store::DbPtr db = open_db();
            waiting = db->execAndGet("SELECT COUNT(*) FROM outbox").getInt64();
        } catch (const std::exception&) {
            std::lock_guard<std::mutex> g(health_mu_);
            waiting = health_.waiting;
        }
    }
    {
        std::lock_guard<std::mutex> g(health_mu_);
        health_.waiting = waiting;
        if (ok && sent > 0) health_.last_push = cfg_.now ? cfg_.now() : std::chrono::system_clock::now();
    }
    report_health();
}

void SyncEngine::note_pull(bool ok) {
    {
        std::lock_guard<std::mutex> g(health_mu_);
        const auto now = cfg_.now ? cfg_.now() : std::chrono::system_clock::now();
        if (ok) {
            health_.last_pull = now;
            health_.pulls_failing_since.reset();
        } else if (!health_.pulls_failing_since) {
            health_.pulls_failing_since = now;
        }
    }
    report_health();
}

void SyncEngine::report_health() {
    const SyncHealth h = health();
    std::function<void(const SyncHealth&)> cb;
    {
        std::lock_guard<std::mutex> g(cb_mu_);
        cb = on_health_;
    }
    if (!cb) return;
    try {
        cb(h);
    } catch (...) {
    }
}

void SyncEngine::start() {
    if (thread_.joinable()) return;
    running_.store(true);
    thread_ = std::thread([this] { loop(); });
}

void SyncEngine::stop() {
    {
        std::lock_guard<std::mutex> g(wait_mu_);
        running_.store(false);
    }
    wake_.notify_all();
}

void SyncEngine::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SyncEngine::loop() {
    while (running_.load()) {
        try {
            _flush();
        } catch (...) {
        }
        if (!running_.load()) break;
        try {
            _pull();
        } catch (...) {
        }
        std::unique_lock<std::mutex> lk(wait_mu_);
        wake_.wait_for(lk, cfg_.interval, [this] { return !running_.load(); });
    }
}

store::DbPtr SyncEngine::open_db() const {
    // Each step opens its own connection and keeps it on its thread.
    store::DbPtr db = store::get_db_one_thread(cfg_.db_path);
    // A pull writes each page once and reads little back; the file stays in
    // the system's cache. A large page cache here would only make a first
    // pull's memory grow with the shop's history.
    db->exec("PRAGMA cache_size=-2000");
    return db;
}

std::string SyncEngine::current_device_id(store::Db& db) const {
    return cfg_.device_id ? cfg_.device_id(db) : sync::device_id(db);
}

RequestRefusals SyncEngine::request_refusals() const {
    std::lock_guard<std::mutex> g(refusals_mu_);
    return refusals_;
}

void SyncEngine::note_request_refusal(long status, std::string answer) {
    std::lock_guard<std::mutex> g(refusals_mu_);
    ++refusals_.count;
    refusals_.status = status;
    refusals_.answer = std::move(answer);
}

void SyncEngine::run_exclusive(const std::function<void()>& fn) {
    std::unique_lock<std::mutex> g(lock_, std::try_to_lock);
    if (!g.owns_lock()) {
        // Said, because the interface thread may hang here for a whole pull.
        log_line("[Sync] waiting for the push or pull under way");
        g.lock();
    }
    fn();
}

bool SyncEngine::force_pull_from_zero(std::string* error,
                                      const std::function<void(std::size_t)>& progress) {
    bool ok = false;
    {
        // Under the lock, so a pull already under way cannot store its
        // position over the reset.
        std::lock_guard<std::mutex> g(lock_);
        try {
            store::DbPtr db = open_db();
            store::set_last_seq(*db, 0);
        } catch (const std::exception& e) {
            log_line(std::string("[Sync] Pull failed: ") + e.what());
            if (error) *error = e.what();
            return false;
        }
        ok = pull_locked(error, progress);
    }
    note_pull(ok);
    return ok;
}

namespace {
std::unique_ptr<SyncEngine>& program_engine() {
    static std::unique_ptr<SyncEngine>* p = new std::unique_ptr<SyncEngine>();
    return *p;
}
std::mutex program_mu;
}  // namespace

SyncEngine& create_program_engine() {
    std::lock_guard<std::mutex> g(program_mu);
    auto& e = program_engine();
    if (!e) {
        EngineConfig cfg;
        cfg.db_path = platform::db_path();
        cfg.api = deployed_api_config();
        cfg.device_id = [](store::Db& db) { return sync::device_id(db); };
        cfg.credentials = &program_credentials();
        // Never destroyed: the process may end in the middle of a pass.
        e = std::make_unique<SyncEngine>(std::move(cfg));
    }
    return *e;
}

SyncEngine& SYNC() {
    std::lock_guard<std::mutex> g(program_mu);
    auto& e = program_engine();
    if (!e) throw std::logic_error("the program's sync engine has not been created");
    return *e;
}

}  // namespace velmora::sync
