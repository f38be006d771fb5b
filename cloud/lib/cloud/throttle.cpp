#include "cloud/throttle.h"

#include <algorithm>

#include "cloud/text.h"

namespace velmora::cloud {

namespace {

constexpr std::size_t kPruneAbove = 10000;

std::string pair_key(const std::string& username, const std::string& address) {
    // User names are compared without case, as the accounts are.
    return to_lower_ascii(username) + '\n' + address;
}

}  // namespace

std::chrono::seconds throttle_wait(const ThrottleRule& rule, long long failures) {
    long long past = failures - rule.free_failures;
    if (past < 0) return std::chrono::seconds(0);
    long long wait = std::max<long long>(1, rule.first_wait.count());
    const long long bound = std::max<long long>(wait, rule.longest_wait.count());
    for (long long i = 0; i < past && wait < bound; ++i) wait *= 2;
    return std::chrono::seconds(std::min(wait, bound));
}

MemoryThrottle::MemoryThrottle(ThrottleRules rules, std::function<Clock::time_point()> now)
    : rules_(rules), now_(std::move(now)) {}

MemoryThrottle::Entry& MemoryThrottle::current(std::map<std::string, Entry>& m,
                                               const std::string& key, const ThrottleRule& rule,
                                               Clock::time_point now) {
    Entry& e = m[key];
    if (e.failures > 0 && now - e.last >= rule.forget_after) e = Entry{};
    return e;
}

long long MemoryThrottle::seconds_left(const Entry& e, const ThrottleRule& rule,
                                       Clock::time_point now) {
    auto until = e.last + throttle_wait(rule, e.failures);
    if (e.failures == 0 || until <= now) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    return (left + 999) / 1000;
}

long long MemoryThrottle::admit(const std::string& username, const std::string& address) {
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> lock(mu_);
    prune(now);
    Entry& pair = current(pairs_, pair_key(username, address), rules_.pair, now);
    Entry& addr = current(addresses_, address, rules_.address, now);
    long long wait =
        std::max(seconds_left(pair, rules_.pair, now), seconds_left(addr, rules_.address, now));
    if (wait == 0 && pair.failures > 0 && pair.running > 0) wait = 1;
    if (wait > 0) return wait;
    ++pair.running;
    return 0;
}

void MemoryThrottle::finished(const std::string& username, const std::string& address,
                              Outcome outcome) {
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> lock(mu_);
    const std::string key = pair_key(username, address);
    Entry& pair = pairs_[key];
    if (pair.running > 0) --pair.running;
    if (outcome == Outcome::Right) {
        // One good sign-in does not clear the guesses made from the same
        // address at other names: only the pair is cleared.
        if (pair.running == 0) {
            pairs_.erase(key);
        } else {
            pair.failures = 0;
        }
    } else if (outcome == Outcome::Wrong) {
        ++pair.failures;
        pair.last = now;
        Entry& addr = current(addresses_, address, rules_.address, now);
        ++addr.failures;
        addr.last = now;
    }
}

void MemoryThrottle::prune(Clock::time_point now) {
    if (pairs_.size() + addresses_.size() <= kPruneAbove) return;
    if (last_prune_ != Clock::time_point{} && now - last_prune_ < std::chrono::seconds(1)) return;
    last_prune_ = now;
    auto drop_quiet = [now](std::map<std::string, Entry>& m, const ThrottleRule& rule) {
        for (auto it = m.begin(); it != m.end();) {
            const Entry& e = it->second;
            bool waiting = now < e.last + throttle_wait(rule, e.failures);
            if (e.running > 0) {
                ++it;
            } else if (e.failures == 0 || (!waiting && now - e.last >= rule.forget_after)) {
                it = m.erase(it);
            } else if (!waiting && e.failures < rule.free_failures) {
                // Not waiting and under the threshold: forgetting it early
                // only gives a guesser back a few free tries.
                it = m.erase(it);
            } else {
                ++it;
            }
        }
    };
    drop_quiet(pairs_, rules_.pair);
    drop_quiet(addresses_, rules_.address);
}

}  // namespace velmora::cloud
