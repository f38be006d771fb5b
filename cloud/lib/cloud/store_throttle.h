#pragma once
// The sign-in throttle's counts kept in the service's database, so that
// every service process on one database counts the same failures: three
// processes do not give a guesser three times the tries. A check takes its
// slot (counts of its pair and its address) in one transaction before it
// runs, so parallel guesses, in one process or several, are counted one by
// one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "cloud/cloud_store.h"
#include "cloud/throttle.h"

namespace velmora::cloud {

class StoreThrottle : public PasswordThrottle {
  public:
    // Milliseconds since 1970: the processes sharing a database share
    // this clock.
    using Clock = std::function<std::int64_t()>;
    static std::int64_t system_ms();

    StoreThrottle(CloudStore& store, ThrottleRules rules, Clock now = system_ms);

    long long admit(const std::string& username, const std::string& address) override;
    void finished(const std::string& username, const std::string& address,
                  Outcome outcome) override;

  private:
    long long seconds_left(const ThrottleCount& c, const ThrottleRule& rule,
                           std::int64_t now) const;
    // The counts of a check's address and pair, changed in one transaction.
    void update(const std::string& username, const std::string& address,
                const std::function<void(ThrottleCount& address, ThrottleCount& pair)>& change);
    void prune(std::int64_t now);

    CloudStore& store_;
    ThrottleRules rules_;
    Clock now_;
    std::mutex prune_mu_;
    std::int64_t last_prune_ = 0;
};

}  // namespace velmora::cloud
