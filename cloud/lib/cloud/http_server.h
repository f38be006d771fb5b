#pragma once
// The HTTP face of the cloud service: routes every call to the Service,
// turns refusals into JSON error answers, limits request bodies, and logs one
// line per request (method, path, status, milliseconds; never headers,
// bodies or query strings).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "cloud/service.h"

namespace velmora::cloud {

struct HttpConfig {
    std::string bind = "127.0.0.1";
    int port = 8750;  // 0: any free port
    std::size_t max_body_bytes = 4 * 1024 * 1024;
    // Worker threads; each open (keep-alive) connection holds one while it lasts.
    int threads = 32;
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
    // Serves until stop(); call bind() first.
    void run();
    void stop();
    bool running() const;
    int port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::cloud
