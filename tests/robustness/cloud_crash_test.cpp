// The service killed with SIGKILL while a desktop pushes: the desktop sends
// an unanswered batch again until it is acknowledged; afterwards every
// acknowledged event is stored exactly once and no number is given twice.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.h"

using namespace velmora;
using Json = nlohmann::json;

namespace {

// Runs the service program on one database file, which stays the same over restarts, while the
// port may change with each start. The main thread starts and kills; the pushing thread only asks
// for the port, so only the port is guarded by the mutex.
class Service {
  public:
    explicit Service(std::filesystem::path dir) : dir_(std::move(dir)) {}
    void start() {
        // Port 0 lets the system choose a free port. On a restart the old process object is
        // replaced here; kill_now() has already reaped its process, so its destructor signals
        // nothing.
        proc_ = std::make_unique<robust::ChildProcess>(
            robust::bin_dir() / "velmora-cloud",
            std::vector<std::string>{"--db", (dir_ / "cloud.db").string(), "--port", "0",
                                     "--seed-demo", "--quiet"},
            dir_ / "cloud.err");
        // The address line comes after whatever the start prints first.
        std::string line;
        // Reads up to 20 lines. A wait that runs out gives an empty line and uses up one try.
        for (int i = 0; i < 20 && line.find("listening on") == std::string::npos; ++i)
            line = proc_->first_line();
        const auto colon = line.rfind(':', line.find(" (database"));
        if (line.find("listening on") == std::string::npos || colon == std::string::npos)
            throw std::runtime_error("velmora-cloud did not start: " + line + proc_->error_output());
        // Locked only now, so the pushing thread is not held up during the slow start.
        std::lock_guard<std::mutex> g(mu_);
        port_ = std::stoi(line.substr(colon + 1));
    }
    bool kill() { return proc_->kill_now(); }
    int port() const {
        std::lock_guard<std::mutex> g(mu_);
        return port_;
    }

  private:
    std::filesystem::path dir_;
    std::unique_ptr<robust::ChildProcess> proc_;
    mutable std::mutex mu_;
    int port_ = 0;
};

httplib::Headers demo_headers() {
    return {{"x-username", "demo"}, {"x-password", "demo1234"}};
}

// The ids depend only on the running number, so sending a batch again repeats the same event ids,
// by which stored copies can be counted. "seq" starts at 0 in each batch.
Json batch(int first, int n) {
    Json b = {{"device_id", "DESKTOP-PUSHER"}, {"events", Json::array()}};
    for (int i = first; i < first + n; ++i) {
        const std::string id = "doc-" + std::to_string(i);
        b["events"].push_back({{"event_id", "ev-" + std::to_string(i)},
                               {"seq", i - first},
                               {"entity", "invoice"},
                               {"action", "upsert"},
                               {"payload",
                                {{"invoice_id", id},
                                 {"invoice_number", 0},
                                 {"customer_name", "JANE ROE"},
                                 {"amount_cents", 4000 + i},
                                 {"status", "PAID"},
                                 {"invoice_date", "2024-03-05"}}}});
    }
    return b;
}

}  // namespace

TEST(CloudCrashTest, AcknowledgedPushesSurviveKillsExactlyOnce) {
    // Printed so that a failing run's kill delays can be drawn again; it also names the directory.
    const unsigned seed = std::random_device{}();
    std::printf("[crash] seed %u\n", seed);
    static const std::filesystem::path base = std::filesystem::temp_directory_path();
    const auto dir = base / ("velmora-cloud-crash-" + std::to_string(seed));
    std::filesystem::create_directories(dir);
    Service svc(dir);
    svc.start();

    constexpr int kBatch = 25;
    std::atomic<bool> stop{false};
    std::atomic<int> acked{0}, resent{0};
    std::thread pusher([&] {
        for (int first = 0; !stop.load();) {
            // A new client for each try, because a restart may have changed the port. The short
            // timeouts keep the thread from hanging on a killed service.
            httplib::Client cli("127.0.0.1", svc.port());
            cli.set_connection_timeout(1);
            cli.set_read_timeout(3);
            auto r = cli.Post("/v1/sync/push", demo_headers(), batch(first, kBatch).dump(),
                              "application/json");
            if (r && r->status == 200 && Json::parse(r->body, nullptr, false).value("success", false)) {
                // One past the last acknowledged event: after the batch starting at 25 it is 50,
                // so events 0 to 49 must be stored.
                acked = first + kBatch;
                first += kBatch;
            } else {
                ++resent;  // the same batch again, as the outbox keeps it
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    });

    std::mt19937 rng(seed);
    // Long enough for a restarted service to check the password once (PBKDF2).
    std::uniform_int_distribution<int> delay(300, 1200);
    constexpr int kKills = 25;
    int kills = 0;
    for (; kills < kKills; ++kills) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
        ASSERT_TRUE(svc.kill()) << "the service ended by itself";
        svc.start();
    }
    // On a loaded machine a restarted service may not have answered once
    // within the kill delays: let the last one take two batches before ending.
    const int acked_at_last_start = acked.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (acked.load() < acked_at_last_start + 2 * kBatch &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The flag is read only between pushes. After the join no request is under way and the count
    // is final.
    stop = true;
    pusher.join();
    ASSERT_GE(acked.load(), acked_at_last_start + 2 * kBatch)
        << "the service took no push after its last restart";

    httplib::Client cli("127.0.0.1", svc.port());
    // Pulls under another device id than the pushing one, from the start of the sequence.
    auto pull = cli.Get("/v1/sync/pull/DESKTOP-READER?since_seq=0", demo_headers());
    ASSERT_TRUE(pull && pull->status == 200);
    Json events = Json::parse(pull->body)["events"];
    std::map<std::string, int> pushed;
    std::set<long long> seqs;
    for (const Json& e : events) {
        EXPECT_TRUE(seqs.insert(e["seq"].get<long long>()).second) << "seq twice: " << e["seq"];
        const std::string id = e.value("event_id", "");
        // Other events, such as those of the demo data, count for the sequence check above but not
        // here.
        if (id.rfind("ev-", 0) == 0) ++pushed[id];
    }
    for (int i = 0; i < acked.load(); ++i) {
        const std::string id = "ev-" + std::to_string(i);
        // A lost event has no entry in the map, and the lookup then gives 0.
        EXPECT_EQ(pushed[id], 1) << id << " acknowledged, stored " << pushed[id] << " times";
    }
    // Covers stored events whose answer was lost as well: they may be missing, but not stored
    // twice.
    for (const auto& [id, n] : pushed) EXPECT_EQ(n, 1) << id;

    auto nums = cli.Get("/v1/invoice_numbers", demo_headers());
    ASSERT_TRUE(nums && nums->status == 200);
    const Json numbers = Json::parse(nums->body)["numbers"];
    std::map<long long, std::string> owner;
    for (const auto& [doc, num] : numbers.items()) {
        // The insertion fails when the number already has an owner, and then yields that earlier
        // document for the message.
        auto [it, fresh] = owner.emplace(num.get<long long>(), doc);
        EXPECT_TRUE(fresh) << "number " << num << " given to " << it->second << " and " << doc;
    }
    for (int i = 0; i < acked.load(); ++i)
        EXPECT_TRUE(numbers.contains("doc-" + std::to_string(i))) << "doc-" << i << " has no number";
    std::printf("[crash] %d service kills survived; %d events acknowledged, %d batches resent\n",
                kills, acked.load(), resent.load());
    // The service is stopped before its directory is removed; the error code keeps a failed
    // removal from throwing.
    svc.kill();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
