#pragma once
// The HTTP face of the cloud service: routes every call to the Service,
// turns refusals into JSON error answers, limits requests (headers, bodies,
// connections per address), and logs one
// line per request (method, path, status, milliseconds; never headers,
// bodies or query strings).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/service.h"

namespace velmora::cloud {

struct HttpConfig {
    std::string bind = "127.0.0.1";
    int port = 8750;  // 0: any free port
    std::size_t max_body_bytes = 4 * 1024 * 1024;
    // Worker threads; each open connection holds one while it lasts, so
    // there are many (mostly asleep) to leave room beside slow clients.
    int threads = 512;
    // Open connections from one client address; more are refused at once
    // (0: no bound). Not applied behind a proxy, which bounds its clients.
    int max_connections_per_address = 64;
    // A connection whose client sends nothing for this long is closed
    // (while a request's headers or body are read).
    int read_timeout_seconds = 5;
    // An idle keep-alive connection is closed after this many seconds, and
    // after this many requests.
    int keep_alive_seconds = 5;
    int keep_alive_max_requests = 100;
    // A request (headers and body) must have arrived this many seconds
    // after its first byte.
    int request_seconds = 15;
    // The client's address (which failed sign-ins are counted under) is the
    // last X-Forwarded-For entry, as the reverse proxy in front wrote it,
    // instead of the connection's peer (which is then the proxy).
    bool behind_proxy = false;
    // The proxies' addresses, the only peers whose X-Forwarded-For is
    // believed; empty: the loopback addresses.
    std::vector<std::string> trusted_proxies;
};

// Receives each log line, without a line break.
using LogSink = std::function<void(const std::string& line)>;

// A sink that writes each line to standard error.
LogSink stderr_log();

class HttpServer {
  public:
    HttpServer(Service& service, HttpConfig config, LogSink log = stderr_log());
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the listening socket; returns the port. Throws std::runtime_error
    // when the address cannot be bound.
    int bind();
    // Serves until stop(); call bind() first. False when accepting
    // connections failed for another reason than stop().
    bool run();
    void stop();
    bool running() const;
    int port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::cloud
