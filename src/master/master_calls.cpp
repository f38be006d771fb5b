#include "master/master_calls.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sync/services.h"

namespace velmora::master {

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
int g_in_flight = 0;
std::shared_ptr<const sync::MasterClient> g_client;

}  // namespace

std::shared_ptr<const sync::MasterClient> master_client() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_client) return g_client;
    // The program's client lives for the whole run; shared without owning.
    return std::shared_ptr<const sync::MasterClient>(std::shared_ptr<void>(),
                                                     &sync::program_master_client());
}

void set_master_client(std::shared_ptr<const sync::MasterClient> client) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_client = std::move(client);
}

sync::MasterCredentials master_credentials() {
    return sync::master_credentials_of(sync::credentials().current());
}

namespace detail {

void start_worker(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        ++g_in_flight;
    }
    // Detached: like every background thread of the program it ends with
    // the process, and a closed window no longer waits for it.
    std::thread([job = std::move(job)]() mutable {
        job();
        job = nullptr;  // the captured result and client go before the count
        std::lock_guard<std::mutex> lock(g_mu);
        --g_in_flight;
        g_cv.notify_all();
    }).detach();
}

}  // namespace detail

int master_calls_in_flight() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_in_flight;
}

bool wait_master_calls(int timeout_ms) {
    std::unique_lock<std::mutex> lock(g_mu);
    return g_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [] { return g_in_flight == 0; });
}

}  // namespace velmora::master
