#include "cloud/store_throttle.h"

#include <algorithm>

namespace velmora::cloud {

namespace {

constexpr std::int64_t kPruneEveryMs = 60'000;

std::string pair_key(const std::string& username, const std::string& address) {
    return "pair\n" + throttle_name(username) + '\n' + address;
}

std::string address_key(const std::string& address) {
    return "address\n" + address;
}

std::int64_t ms(std::chrono::seconds s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
}

void give_back(ThrottleCount& c) {
    if (c.failures > 0) --c.failures;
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
    const std::int64_t wait = ms(throttle_wait(rule, c.failures));
    if (wait == 0 || now - c.last_ms >= ms(rule.forget_after)) return 0;
    const std::int64_t until = c.last_ms + wait;
    if (until <= now) return 0;
    return (until - now + 999) / 1000;
}

void StoreThrottle::update(
    const std::string& username, const std::string& address,
    const std::function<void(ThrottleCount& address, ThrottleCount& pair)>& change) {
    store_.throttle_update({address_key(address), pair_key(username, address)},
                           [&](std::vector<ThrottleCount>& c) { change(c[0], c[1]); });
}

long long StoreThrottle::admit(const std::string& username, const std::string& address) {
    prune(now_());
    long long wait = 0;
    update(username, address, [&](ThrottleCount& addr, ThrottleCount& pair) {
        // Read while the counts are held: a check that waited for them does
        // not see a last failure later than its own now.
        const std::int64_t now = now_();
        // A quiet spell forgets the count.
        if (now - addr.last_ms >= ms(rules_.address.forget_after)) addr = {};
        if (now - pair.last_ms >= ms(rules_.pair.forget_after)) pair = {};
        wait = std::max(seconds_left(pair, rules_.pair, now),
                        seconds_left(addr, rules_.address, now));
        if (wait > 0) return;
        // The slot is taken before the password is checked: until the
        // check ends it counts as a failure, so the next guess sent at the
        // same moment already sees it.
        for (ThrottleCount* c : {&addr, &pair}) {
            ++c->failures;
            c->last_ms = now;
        }
    });
    return wait;
}

void StoreThrottle::finished(const std::string& username, const std::string& address,
                             Outcome outcome) {
    update(username, address, [&](ThrottleCount& addr, ThrottleCount& pair) {
        const std::int64_t now = now_();
        switch (outcome) {
            case Outcome::Right:
                // One good sign-in does not clear the guesses made from the
                // same address at other names: only the pair is cleared.
                pair = {};
                give_back(addr);
                break;
            case Outcome::Wrong:
                // Counted already; the wait runs from the end of the check.
                for (ThrottleCount* c : {&addr, &pair}) {
                    if (c->failures > 0) c->last_ms = std::max(c->last_ms, now);
                }
                break;
            case Outcome::Abandoned:
                give_back(addr);
                give_back(pair);
                break;
        }
    });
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
