/*
 * Counts password failures in two maps, one per name and address and one per address, and turns
 * each count into a wait that doubles. admit refuses while either count is waiting, and otherwise
 * adds a failure to both; finished then keeps that failure or takes it back. The mutex is held
 * inside each of the two calls but not between them, so password checks can overlap and entries
 * can change or vanish in the meantime.
 */
#include "cloud/throttle.h"

#include <algorithm>

#include "cloud/crypto.h"
#include "cloud/text.h"

namespace velmora::cloud {

namespace {

constexpr std::size_t kPruneAbove = 10000;

std::string pair_key(const std::string& username, const std::string& address) {
    // throttle_name never returns a line break, so the first one ends the name and two different
    // pairs cannot share a key.
    return throttle_name(username) + '\n' + address;
}

}  // namespace

std::string throttle_name(std::string_view username) {
    if (valid_username(username)) return to_lower_ascii(username);
    // '~' is not in any valid name, so the digest names no account.
    return "~" + sha256_hex(username);
}

// With the default pair rule (5 free, 1 s first, 300 s longest), 4 failures give 0, 5 give 1 s, 6
// give 2 s and 13 give 256 s; 14 would give 512 s and are cut to 300. The loop stops once the
// bound is reached, so a huge count cannot overflow. A first wait below 1 s counts as 1 s.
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
    const auto wait = throttle_wait(rule, e.failures);
    if (wait.count() == 0) return 0;
    auto until = e.last + wait;
    if (until <= now) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // Rounded up, so that a caller who waits the told time is not early: 1200 ms left gives 2, 1
    // ms gives 1.
    return (left + 999) / 1000;
}

long long MemoryThrottle::admit(const std::string& username, const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = now_();
    // Must come before the references below are taken, since pruning erases entries. Later
    // insertions do not move the entries of a std::map.
    prune(now);
    Entry& pair = current(pairs_, pair_key(username, address), rules_.pair, now);
    Entry& addr = current(addresses_, address, rules_.address, now);
    long long wait =
        std::max(seconds_left(pair, rules_.pair, now), seconds_left(addr, rules_.address, now));
    // A refused check takes no slot and leaves the time of the last failure alone, so asking again
    // during a wait does not lengthen it.
    if (wait > 0) return wait;
    // The slot is taken before the check: it counts as a failure until the
    // check ends otherwise.
    for (Entry* e : {&pair, &addr}) {
        ++e->failures;
        e->last = now;
    }
    return 0;
}

void MemoryThrottle::finished(const std::string& username, const std::string& address,
                              Outcome outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = now_();
    // Looked up without creating: prune or a right password from a parallel check may have removed
    // the entry, and then there is nothing to settle.
    auto pair = pairs_.find(pair_key(username, address));
    auto addr = addresses_.find(address);
    auto give_back = [](auto it, auto& m) {
        // Only the count goes back, never below zero; the time stays as admit set it.
        if (it != m.end() && it->second.failures > 0) --it->second.failures;
    };
    switch (outcome) {
        case Outcome::Right:
            // One good sign-in does not clear the guesses made from the same
            // address at other names: only the pair is cleared.
            if (pair != pairs_.end()) pairs_.erase(pair);
            give_back(addr, addresses_);
            break;
        case Outcome::Wrong:
            // Counted already; the wait runs from the end of the check.
            for (Entry* e : {pair != pairs_.end() ? &pair->second : nullptr,
                             addr != addresses_.end() ? &addr->second : nullptr}) {
                if (e && e->failures > 0) e->last = std::max(e->last, now);
            }
            break;
        case Outcome::Abandoned:
            give_back(pair, pairs_);
            give_back(addr, addresses_);
            break;
    }
}

void MemoryThrottle::prune(Clock::time_point now) {
    // A pass walks both maps under the lock, so it runs only above this total and at most once a
    // second.
    if (pairs_.size() + addresses_.size() <= kPruneAbove) return;
    if (last_prune_ != Clock::time_point{} && now - last_prune_ < std::chrono::seconds(1)) return;
    last_prune_ = now;
    auto drop_quiet = [now](std::map<std::string, Entry>& m, const ThrottleRule& rule) {
        for (auto it = m.begin(); it != m.end();) {
            const Entry& e = it->second;
            bool waiting = now < e.last + throttle_wait(rule, e.failures);
            // What stays is an entry still waiting, or one at or past its free failures until the
            // quiet spell is over. A pair with 5 failures and its 1 s wait behind it is kept, so
            // its next failure still brings 2 s.
            if (e.failures == 0 || (!waiting && now - e.last >= rule.forget_after)) {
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
