#pragma once
// Slowing down password guessing. Failed password checks are counted per
// client address and per pair of user name and address (never per user name
// alone: anyone could then lock a shop out). After a few failures the next
// check waits, longer after every further failure, up to a bound; a quiet
// spell forgets the failures. The state sits behind PasswordThrottle so that
// it can live elsewhere (for instance in a shared database).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velmora::cloud {

struct ThrottleRule {
    int free_failures = 5;                       // failures before any wait
    std::chrono::seconds first_wait{1};          // wait after the first failure past them
    std::chrono::seconds longest_wait{300};      // the waits double up to this
    std::chrono::seconds forget_after{15 * 60};  // a quiet spell this long clears the count
};

struct ThrottleRules {
    ThrottleRule pair;  // user name and address
    ThrottleRule address{20, std::chrono::seconds(1), std::chrono::seconds(60),
                         std::chrono::seconds(15 * 60)};  // all names from one address
};

// The wait that `failures` failures under `rule` impose, counted from the
// last one.
std::chrono::seconds throttle_wait(const ThrottleRule& rule, long long failures);

class PasswordThrottle {
  public:
    virtual ~PasswordThrottle() = default;

    enum class Outcome { Right, Wrong, Abandoned };

    // Before a password check: 0 when it may run, else the whole seconds to
    // wait. Every admitted check is followed by finished(). While a pair
    // that has failed before has a check running, the next one waits too,
    // so guesses sent in parallel are counted one by one.
    virtual long long admit(const std::string& username, const std::string& address) = 0;
    // The admitted check's outcome: a wrong password counts, a right one
    // clears the pair.
    virtual void finished(const std::string& username, const std::string& address,
                          Outcome outcome) = 0;
};

// The state in memory, for one service process.
class MemoryThrottle : public PasswordThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    explicit MemoryThrottle(ThrottleRules rules = {},
                            std::function<Clock::time_point()> now = Clock::now);

    long long admit(const std::string& username, const std::string& address) override;
    void finished(const std::string& username, const std::string& address,
                  Outcome outcome) override;

  private:
    struct Entry {
        long long failures = 0;
        Clock::time_point last{};
        int running = 0;  // admitted checks not finished yet
    };

    // The entry as of `now`, emptied after a quiet spell.
    Entry& current(std::map<std::string, Entry>& m, const std::string& key,
                   const ThrottleRule& rule, Clock::time_point now);
    static long long seconds_left(const Entry& e, const ThrottleRule& rule, Clock::time_point now);
    void prune(Clock::time_point now);

    ThrottleRules rules_;
    std::function<Clock::time_point()> now_;
    std::mutex mu_;
    std::map<std::string, Entry> pairs_;
    std::map<std::string, Entry> addresses_;
    Clock::time_point last_prune_{};
};

}  // namespace velmora::cloud
