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
#include <string_view>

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

// The name a pair is counted under: a user name as the stores compare it
// (ASCII letters without case). A name no account can have (other
// characters, not UTF-8, too long) is counted under a digest of its bytes,
// so that it never reaches the store's text columns as it came.
std::string throttle_name(std::string_view username);

class PasswordThrottle {
  public:
    virtual ~PasswordThrottle() = default;

    enum class Outcome { Right, Wrong, Abandoned };

    // Before a password check: 0 when it may run, else the whole seconds to
    // wait. An admitted check takes its slot at once: it counts as a
    // failure of its pair and its address until finished() says otherwise,
    // so that guesses sent in parallel wait like guesses sent one by one.
    // Every admitted check is followed by finished().
    virtual long long admit(const std::string& username, const std::string& address) = 0;
    // The admitted check's outcome: a wrong password stays counted, a right
    // one clears the pair and gives the address its slot back, an abandoned
    // check (it never compared the password) gives both back.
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
