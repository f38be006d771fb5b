#pragma once
// How many database connections one shop may hold at once in this process:
// a shop's many pulls (or pushes waiting on its row) leave the pool to the
// others. A pass is taken before the connection and given back after it.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace velmora::cloud {

class ShopGate {
  public:
    explicit ShopGate(int per_shop) : per_shop_(per_shop < 1 ? 1 : per_shop) {}

    class Pass {
      public:
        Pass() = default;
        Pass(ShopGate* gate, std::int64_t shop) : gate_(gate), shop_(shop) {}
        Pass(Pass&& o) noexcept : gate_(o.gate_), shop_(o.shop_) { o.gate_ = nullptr; }
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass() {
            if (gate_) gate_->leave(shop_);
        }

      private:
        ShopGate* gate_ = nullptr;
        std::int64_t shop_ = 0;
    };

    // Waits until the shop holds fewer than its share.
    Pass enter(std::int64_t shop) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return in_[shop] < per_shop_; });
        ++in_[shop];
        return Pass(this, shop);
    }

  private:
    void leave(std::int64_t shop) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = in_.find(shop);
            if (it != in_.end() && --it->second <= 0) in_.erase(it);
        }
        cv_.notify_all();
    }

    int per_shop_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::int64_t, int> in_;
};

// Connections a shop may hold at once, and the size of one pull page.
inline constexpr int kConnectionsPerShop = 3;
inline constexpr int kPullPageEvents = 2000;
inline constexpr long long kPullPageBytes = 1 << 20;

}  // namespace velmora::cloud
