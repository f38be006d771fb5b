#pragma once
// An in-process velmora-cloud for tests: a real HTTP server on a free
// loopback port with a temporary database, plus helpers to set up accounts.
//
//   velmora::cloud::TestServer server;          // master "master" / "master-pass"
//   server.start();
//   server.create_company("shop1", "secret1", "Shop One");
//   httplib::Client cli(server.base_url());
//
// The database lives in a temporary folder that is removed by the
// destructor; stop() followed by start() keeps the data and, when it is
// still free, the port. use_postgres() puts it in a schema of its own on a
// PostgreSQL server instead, dropped by the destructor.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cloud/throttle.h"

namespace velmora::cloud {

class Service;
class HttpServer;

class TestServer {
  public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Settings; take effect at the next start().
    void set_master(std::string user, std::string password);
    void set_max_events(int n);         // 0: no limit (the default)
    void set_pbkdf2_iterations(int n);  // default 1000, to keep tests quick
    // How failed password checks slow down further ones (default: the
    // service's own rules).
    void set_throttle_rules(const ThrottleRules& rules) { throttle_ = rules; }
    // Receives the request log lines; default: none are kept.
    void set_request_log(std::function<void(const std::string&)> sink);
    // Keeps the data on this PostgreSQL server (URI or key=value) instead of
    // an SQLite file: the first start() makes a schema with a random name
    // there, which the destructor drops.
    void use_postgres(std::string conninfo);

    // Starts the service; throws std::runtime_error when it cannot.
    void start();
    void stop();
    bool running() const;

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>"
    std::string db_path() const;   // the SQLite file; empty on PostgreSQL
    // What the service connects with, its search_path naming the schema
    // (for more service processes on the same data); empty on SQLite.
    std::string pg_conninfo() const { return pg_conninfo_; }
    const std::string& master_user() const { return master_user_; }
    const std::string& master_password() const { return master_password_; }

    // Creates a shop account directly (no HTTP); returns its company_id.
    // Needs a started server. Throws velmora::cloud::ApiError (for instance
    // 409 for a taken user name).
    std::string create_company(const std::string& user, const std::string& password,
                               const std::string& company_name);

    // Lets every push wait this long after storing its batch and before
    // answering, so that a client can time out on a stored batch.
    void set_push_response_delay(std::chrono::milliseconds delay);

    // The running service, for direct calls. Needs a started server.
    Service& service();

  private:
    std::string dir_;
    std::string pg_server_;
    std::string pg_schema_;
    std::string pg_conninfo_;
    std::string master_user_ = "master";
    std::string master_password_ = "master-pass";
    int max_events_ = 0;
    int iterations_ = 1000;
    ThrottleRules throttle_;
    int port_ = 0;
    std::chrono::milliseconds push_delay_{0};
    std::function<void(const std::string&)> log_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<HttpServer> http_;
    struct Runner;
    std::unique_ptr<Runner> runner_;
};

}  // namespace velmora::cloud
