#include "cloud/store_throttle.h"

#include <algorithm>

#include "cloud/text.h"

namespace velmora::cloud {

namespace {

// How long an admitted check holds its pair: a process that dies during a
// check frees the pair after this.
constexpr std::int64_t kCheckLeaseMs = 30'000;
constexpr std::int64_t kPruneEveryMs = 60'000;

std::string pair_key(const std::string& username, const std::string& address) {
    // User names are compared without case, as the accounts are.
    return "pair\n" + to_lower_ascii(username) + '\n' + address;
}

std::string address_key(const std::string& address) {
    return "address\n" + address;
}

std::int64_t ms(std::chrono::seconds s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
}

}  // namespace

std::int64_t StoreThrottle::system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

StoreThrottle::StoreThrottle(CloudStore& store, ThrottleRules rules, Clock now)
    : store_(store), rules_(rules), now_(std::move(now)) {}

long long StoreThrottle::seconds_left(const ThrottleCount& c, const ThrottleRule& rule,
                                      std::int64_t now) const {
    if (c.failures == 0 || now - c.last_ms >= ms(rule.forget_after)) return 0;
    const std::int64_t until = c.last_ms + ms(throttle_wait(rule, c.failures));
    if (until <= now) return 0;
    return (until - now + 999) / 1000;
}

long long StoreThrottle::admit(const std::string& username, const std::string& address) {
    const std::int64_t now = now_();
    prune(now);
    const std::string pair = pair_key(username, address);
    auto counts = store_.throttle_counts({pair, address_key(address)});
    const long long wait = std::max(seconds_left(counts[0], rules_.pair, now),
                                    seconds_left(counts[1], rules_.address, now));
    if (wait > 0) return wait;
    const bool failed_before =
        counts[0].failures > 0 && now - counts[0].last_ms < ms(rules_.pair.forget_after);
    // A pair that has failed checks one password at a time, in whichever
    // process: guesses sent in parallel are counted one by one.
    if (failed_before && !store_.throttle_claim(pair, now, now + kCheckLeaseMs)) return 1;
    return 0;
}

void StoreThrottle::finished(const std::string& username, const std::string& address,
                             Outcome outcome) {
    const std::int64_t now = now_();
    const std::string pair = pair_key(username, address);
    switch (outcome) {
        case Outcome::Right:
            // One good sign-in does not clear the guesses made from the same
            // address at other names: only the pair is cleared.
            store_.throttle_clear(pair);
            break;
        case Outcome::Wrong:
            store_.throttle_failed(pair, now, ms(rules_.pair.forget_after));
            store_.throttle_failed(address_key(address), now, ms(rules_.address.forget_after));
            break;
        case Outcome::Abandoned:
            store_.throttle_release(pair);
            break;
    }
}

void StoreThrottle::prune(std::int64_t now) {
    {
        std::lock_guard<std::mutex> lock(prune_mu_);
        if (last_prune_ != 0 && now - last_prune_ < kPruneEveryMs) return;
        last_prune_ = now;
    }
    // A count older than the longer quiet spell no longer holds anyone up.
    const std::int64_t quiet =
        std::max(ms(rules_.pair.forget_after), ms(rules_.address.forget_after));
    store_.throttle_prune(now - quiet);
}

}  // namespace velmora::cloud
