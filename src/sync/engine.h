#pragma once
// The background sync engine. The outbox's and the pull's operations its
// callers use come with it (sync/outbox.h, sync/pull.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "sync/changes.h"
#include "sync/client.h"
#include "sync/health.h"
#include "sync/outbox.h"
#include "sync/pull.h"

namespace velmora::sync {

using Json = nlohmann::ordered_json;

inline constexpr std::chrono::milliseconds SYNC_INTERVAL{10000};
inline constexpr int kPushBatchSize = 50;
inline constexpr std::size_t kPullPageSize = 5000;

struct EngineConfig {
    std::filesystem::path db_path;
    ApiConfig api;
    // DEVICE_ID, read at each step on the step's connection (a wipe may have
    // stored a new one).
    std::function<std::string(store::Db&)> device_id;
    // Credentials read at every call; must outlive the engine.
    const CredentialSource* credentials = nullptr;
    std::chrono::milliseconds interval = SYNC_INTERVAL;
    // Events applied per transaction while merging a pull answer.
    std::size_t apply_chunk = 2000;
    // Most events asked for in one pull call; a pull step asks again at once
    // while the service says it has more. 0: no limit asked.
    std::size_t pull_page = kPullPageSize;
    // The clock of the health's times; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> now;
};

// Pushes the service refused as a whole: the batch and then an empty batch
// from this device were both refused for good, so no event was at fault and
// every event stayed queued for the next pass.
struct RequestRefusals {
    std::uint64_t count = 0;  // since the engine was made
    long status = 0;          // the last one's
    std::string answer;       // the last one's text
};

class SyncEngine {
public:
    explicit SyncEngine(EngineConfig cfg);
    // Stops the loop and waits for it.
    ~SyncEngine();
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // Called after a pull that recognised at least one event, on the thread
    // that ran it. Must only post work.
    void set_on_change(std::function<void()> cb);
    // The same, with what the pass changed (and what earlier passes that
    // failed after committing pages changed); replaces set_on_change's.
    using ChangesFn = std::function<void(std::shared_ptr<const PassChanges>)>;
    void set_on_changes(ChangesFn cb);

    // Called after each push and pull step with the health it left, on the
    // thread that ran it. Must only post work.
    void set_on_health(std::function<void(const SyncHealth&)> cb);
    SyncHealth health() const;

    // Called after each page of a pull with the events received so far in
    // that pull, on the pulling thread (progress of a long first pull).
    void set_on_progress(std::function<void(std::size_t)> cb);

    // Starts the loop on its own thread (once).
    void start();
    // Clears the running flag and wakes the loop's wait; does not wait for a
    // pass under way. join() waits for the loop thread.
    void stop();
    void join();
    bool running() const { return running_.load(); }

    // Position to 0, then one pull on the caller's thread. True when the
    // pull succeeded; `error` gets the failure text otherwise. `progress`,
    // when given, hears this pull's pages only (besides set_on_progress's
    // callback), so two callers waiting for the engine never swap counts.
    bool force_pull_from_zero(std::string* error = nullptr,
                              const std::function<void(std::size_t)>& progress = {});
    // Runs fn while no push or pull can run (a wipe and the credentials that
    // go with it); logs a line when it has to wait for one under way.
    void run_exclusive(const std::function<void()>& fn);

    // One push step / one pull step. True on success (an empty outbox or an
    // empty answer is success).
    bool _flush(std::string* error = nullptr);
    bool _pull(std::string* error = nullptr);

    const EngineConfig& config() const { return cfg_; }
    const ApiClient& client() const { return client_; }
    ApiClient& client() { return client_; }
    // A fresh connection to the engine's database, for the calling thread only.
    store::DbPtr open_db() const;
    std::string current_device_id(store::Db& db) const;

    // For the Sync page.
    RequestRefusals request_refusals() const;

private:
    void note_request_refusal(long status, std::string answer);
    bool push_step(std::string* error, std::size_t* sent);
    void note_push(bool ok, std::size_t sent);
    void note_pull(bool ok);
    void report_health();
    void loop();
    bool pull_locked(std::string* error, const std::function<void(std::size_t)>& progress = {});
    void report_progress(std::size_t received, const std::function<void(std::size_t)>& progress);
    // Hands a finished pass's changes to the change callback.
    void report_changes(store::Db& db, PassChanges changes);
    void keep_unreported(PassChanges changes);

    EngineConfig cfg_;
    ApiClient client_;
    std::mutex lock_;  // one push or pull at a time
    std::atomic<bool> running_{false};
    std::mutex cb_mu_;
    ChangesFn on_change_;
    PassChanges unreported_;  // under cb_mu_
    std::function<void(std::size_t)> on_progress_;
    std::mutex wait_mu_;
    std::condition_variable wake_;
    std::thread thread_;
    mutable std::mutex refusals_mu_;
    RequestRefusals refusals_;
    mutable std::mutex health_mu_;
    SyncHealth health_;
    std::function<void(const SyncHealth&)> on_health_;  // under cb_mu_
};

// The program's one engine. create_program_engine builds it from the
// deployment values, the data folder's local.db, the hardware/stored device
// id and program_credentials(); SYNC() returns it (throws before creation).
SyncEngine& create_program_engine();
SyncEngine& SYNC();

}  // namespace velmora::sync
