#pragma once
// The HTTP library's server with its accept and connection loops replaced:
// connections are bounded per client address and in all (the rest are
// refused as they are accepted), a request's header block is bounded and
// each request must arrive whole within a deadline (a client that trickles
// its headers or body cannot hold a worker for long), and a handler can ask
// for the connection to be closed after its answer (when a body was refused
// unread).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cloud/proxy.h"

namespace velmora::cloud {

struct ConnectionLimits {
    // Worker threads; each open connection holds one while it lasts.
    int workers = 512;
    // Accepted connections that may wait for a worker; beyond workers +
    // waiting, new connections are refused.
    int waiting = 256;
    // Open connections from one client address (0: no bound).
    int per_address = 64;
    // A request's line and headers together, and the number of header lines.
    std::size_t header_bytes = 32 * 1024;
    int header_lines = 100;
    // What a request's body may take on the wire (chunk framing included).
    std::size_t body_wire_bytes = 9 * 1024 * 1024;
};

class ConnectionServer : public httplib::Server {
  public:
    ~ConnectionServer() override;

    // Seconds a request may take to arrive, from its first byte on.
    void set_request_deadline(int seconds) { request_seconds_ = seconds; }
    void set_timeouts(int read_seconds, int write_seconds, int keep_alive_seconds,
                      int keep_alive_requests);
    void set_limits(const ConnectionLimits& limits) { limits_ = limits; }

    // Calls come through a reverse proxy: a request from one of `proxies`
    // has as its remote address the last X-Forwarded-For entry (the one the
    // proxy appended), not the peer. Every connection then comes from the
    // proxy, which bounds its clients' connections itself: the bound per
    // address is not applied.
    void set_behind_proxy(bool on, TrustedProxies proxies = TrustedProxies()) {
        behind_proxy_ = on;
        proxies_ = std::move(proxies);
    }

    // After binding: lets `n` connections wait to be accepted (the library
    // listens with a queue of 5, and a burst of new connections beyond it
    // is held up by the client's SYN retries, a second and more).
    void widen_listen_queue(int n);

    // Accepts and serves connections until stop(); call after binding.
    // False when accepting failed for another reason than stop().
    bool serve();
    void stop();
    bool is_running() const { return running_; }

    // Called from a handler: the connection closes once this answer is sent.
    static void close_after_answer();
    // Called from a handler reading a body: true when the body went past
    // what it may take on the wire (the read then failed).
    static bool body_cut_off();

  private:
    bool process_and_close_socket(socket_t sock) override;
    // Counts a new connection from `address`; false when it is refused.
    bool admit(const std::string& address);
    void leave(const std::string& address);

    int request_seconds_ = 15;
    int read_seconds_ = 5;
    int write_seconds_ = 30;
    int keep_alive_seconds_ = 5;
    int keep_alive_requests_ = 100;
    bool behind_proxy_ = false;
    TrustedProxies proxies_;
    ConnectionLimits limits_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::mutex open_mu_;
    int open_total_ = 0;
    std::unordered_map<std::string, int> open_by_address_;
};

}  // namespace velmora::cloud
