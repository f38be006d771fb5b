#pragma once
// An HTTP proxy of our own between the desktops and the service. While its
// faults are on it drops some requests unanswered, answers some only after
// the service has handled them (so the client must send again), delays some
// past the client's time-out, and restarts the service now and then.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace velmora::convergence {

struct FaultCounts {
    std::atomic<long> requests{0}, dropped{0}, answered_then_dropped{0}, delayed{0}, restarts{0};
    long faults() const { return dropped + answered_then_dropped + delayed + restarts; }
};

class FaultProxy {
  public:
    // `target_port` names the service; `restart` stops and starts it and
    // returns its (possibly new) port.
    FaultProxy(int target_port, std::function<int()> restart, unsigned seed,
               std::chrono::milliseconds delay_past_timeout)
        : target_(target_port), restart_(std::move(restart)), rng_(seed), delay_(delay_past_timeout) {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        server_.Delete(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FaultProxy() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set_faults(bool on) { faults_ = on; }
    const FaultCounts& counts() const { return counts_; }

    // Requests whose path starts with `prefix` wait at the door, before the
    // service sees them, until release(): a call caught in flight.
    void hold(std::string prefix) {
        std::lock_guard<std::mutex> g(hold_mu_);
        hold_prefix_ = std::move(prefix);
        holding_ = 0;
    }
    // Whether a held request arrived within `limit`.
    bool wait_held(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(hold_mu_);
        return hold_cv_.wait_for(lk, limit, [this] { return holding_ > 0; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(hold_mu_);
            hold_prefix_.clear();
        }
        hold_cv_.notify_all();
    }

  private:
    enum class Fault { None, Drop, AnswerThenDrop, Delay, Restart };

    Fault choose() {
        if (!faults_) return Fault::None;
        std::lock_guard<std::mutex> g(mu_);
        const int r = std::uniform_int_distribution<int>(0, 99)(rng_);
        if (r < 7) return Fault::Drop;
        if (r < 14) return Fault::AnswerThenDrop;
        if (r < 18) return Fault::Delay;
        if (r < 20) return Fault::Restart;
        return Fault::None;
    }

    // Closes the connection after the headers: the client gets no answer.
    static void drop(httplib::Response& res) {
        res.status = 200;
        res.set_content_provider(
            16, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    }

    void wait_at_door(const std::string& path) {
        std::unique_lock<std::mutex> lk(hold_mu_);
        if (hold_prefix_.empty() || path.rfind(hold_prefix_, 0) != 0) return;
        ++holding_;
        hold_cv_.notify_all();
        hold_cv_.wait(lk, [this] { return hold_prefix_.empty(); });
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        ++counts_.requests;
        wait_at_door(req.path);
        const Fault f = choose();
        if (f == Fault::Drop) {
            ++counts_.dropped;
            return drop(res);
        }
        if (f == Fault::Restart) {
            std::lock_guard<std::mutex> g(restart_mu_);
            ++counts_.restarts;
            target_ = restart_();
        }
        httplib::Client cli("127.0.0.1", target_);
        cli.set_read_timeout(30);
        httplib::Headers h;
        for (const auto& [k, v] : req.headers)
            if (k.rfind("x-", 0) == 0 || k.rfind("X-", 0) == 0) h.emplace(k, v);
        std::string path = req.path;
        if (!req.params.empty()) path += "?" + httplib::detail::params_to_query_str(req.params);
        httplib::Result r = req.method == "GET"    ? cli.Get(path.c_str(), h)
                            : req.method == "POST" ? cli.Post(path.c_str(), h, req.body,
                                                              req.get_header_value("Content-Type").c_str())
                                                   : cli.Delete(path.c_str(), h);
        if (!r) return drop(res);
        if (f == Fault::AnswerThenDrop) {
            ++counts_.answered_then_dropped;
            return drop(res);
        }
        if (f == Fault::Delay) {
            ++counts_.delayed;
            std::this_thread::sleep_for(delay_);
        }
        res.status = r->status;
        res.set_content(r->body, r->get_header_value("Content-Type").c_str());
    }

    httplib::Server server_;
    std::atomic<int> target_;
    std::function<int()> restart_;
    std::mutex mu_, restart_mu_;
    std::mt19937 rng_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> faults_{false};
    std::mutex hold_mu_;
    std::condition_variable hold_cv_;
    std::string hold_prefix_;
    int holding_ = 0;
    FaultCounts counts_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace velmora::convergence
