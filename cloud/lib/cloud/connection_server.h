#pragma once
// The HTTP library's server with its connection loop replaced: each request
// must arrive whole within a deadline (a client that trickles its headers or
// body cannot hold a worker for long), and a handler can ask for the
// connection to be closed after its answer (when a body was refused unread).
#include <httplib.h>

#include <chrono>

#include "cloud/proxy.h"

namespace velmora::cloud {

class ConnectionServer : public httplib::Server {
  public:
    // Seconds a request may take to arrive, from its first byte on.
    void set_request_deadline(int seconds) { request_seconds_ = seconds; }
    void set_timeouts(int read_seconds, int write_seconds, int keep_alive_seconds,
                      int keep_alive_requests);

    // Calls come through a reverse proxy: a request from one of `proxies`
    // has as its remote address the last X-Forwarded-For entry (the one the
    // proxy appended), not the peer.
    void set_behind_proxy(bool on, TrustedProxies proxies = TrustedProxies()) {
        behind_proxy_ = on;
        proxies_ = std::move(proxies);
    }

    // After binding: lets `n` connections wait to be accepted (the library
    // listens with a queue of 5, and a burst of new connections beyond it
    // is held up by the client's SYN retries, a second and more).
    void widen_listen_queue(int n);

    // Called from a handler: the connection closes once this answer is sent.
    static void close_after_answer();

  private:
    bool process_and_close_socket(socket_t sock) override;

    int request_seconds_ = 15;
    int read_seconds_ = 5;
    int write_seconds_ = 30;
    int keep_alive_seconds_ = 5;
    int keep_alive_requests_ = 100;
    bool behind_proxy_ = false;
    TrustedProxies proxies_;
};

}  // namespace velmora::cloud
