/*
 * Runs the real service and HTTP server on a loopback port inside the test process, storing in a
 * temporary folder or in a PostgreSQL schema of its own. The setters only record values that
 * start() reads, except the push delay, which also reaches a running service. stop() ends the
 * server and the service but keeps the storage and the port number, so a later start() finds the
 * same data. The destructor removes the storage.
 */
#include "cloud/test_server.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cloud/crypto.h"
#include "cloud/http_server.h"
#include "cloud/pg.h"
#include "cloud/service.h"

namespace velmora::cloud {

struct TestServer::Runner {
    std::thread thread;
};

TestServer::TestServer() = default;

TestServer::~TestServer() {
    // The service goes first, so it is not using the schema or folder when they are removed.
    // Errors from the removal are swallowed, as a destructor must not throw.
    stop();
    if (!pg_schema_.empty()) {
        try {
            PgConn admin(pg_server_);
            admin.run("DROP SCHEMA " + pg_schema_ + " CASCADE");
        } catch (const std::exception&) {
            // The server is gone: so is the schema.
        }
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void TestServer::set_master(std::string user, std::string password) {
    master_user_ = std::move(user);
    master_password_ = std::move(password);
}

void TestServer::set_max_events(int n) {
    max_events_ = n;
}

void TestServer::set_pbkdf2_iterations(int n) {
    iterations_ = n;
}

void TestServer::set_request_log(std::function<void(const std::string&)> sink) {
    log_ = std::move(sink);
}

void TestServer::use_postgres(std::string conninfo) {
    pg_server_ = std::move(conninfo);
}

void TestServer::start() {
    if (running()) return;
    if (!pg_server_.empty() && pg_schema_.empty()) {
        const std::string schema = "vt_" + random_hex(8);
        PgConn admin(pg_server_);
        admin.run("CREATE SCHEMA " + schema);
        // Recorded only once CREATE SCHEMA has worked, so the destructor does not try to drop a
        // schema that was never made. A restart finds it set and keeps the schema.
        pg_schema_ = schema;
        pg_conninfo_ = pg_conninfo_in_schema(pg_server_, schema);
    }
    if (pg_schema_.empty() && dir_.empty()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velmora-cloud-test-XXXXXX").string();
        // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in NUL.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) throw std::runtime_error("cannot make a temporary folder");
        dir_ = buf.data();
    }
    ServiceConfig sc;
    // One of these two is empty: db_path() returns nothing once a schema is in use, and
    // pg_conninfo_ is set only together with the schema.
    sc.db_path = db_path();
    sc.pg_uri = pg_conninfo_;
    sc.master_user = master_user_;
    sc.master_password = master_password_;
    sc.max_events = max_events_;
    sc.pbkdf2_iterations = iterations_;
    sc.throttle = throttle_;
    service_ = std::make_unique<Service>(sc);
    service_->set_push_response_delay(push_delay_);

    auto make_http = [&](int port) {
        HttpConfig hc;
        hc.bind = "127.0.0.1";
        hc.port = port;
        LogSink sink;
        if (log_) sink = [this](const std::string& line) { log_(line); };
        return std::make_unique<HttpServer>(*service_, hc, sink);
    };
    http_.reset();
    if (port_ > 0) {
        // Come back on the same port after a restart when it is still free.
        http_ = make_http(port_);
        try {
            port_ = http_->bind();
        } catch (const std::exception&) {
            // The old port could not be bound: fall through to port 0, where the system picks a
            // free one. Tests should therefore ask for port() or base_url() again after a restart.
            http_.reset();
        }
    }
    if (!http_) {
        http_ = make_http(0);
        port_ = http_->bind();
    }
    runner_ = std::make_unique<Runner>();
    HttpServer* h = http_.get();
    // The thread holds a plain pointer, so http_ must outlive it; stop() joins before it resets
    // http_.
    runner_->thread = std::thread([h] { h->run(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Returning only once the server runs lets a test send its first request, or call stop(),
    // straight away.
    while (!http_->running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the test server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The order matters: stop() makes run() return, the join waits for that, and destroying a thread
// not yet joined would end the process. The server goes before the service it refers to. Calling
// this twice or before start() does nothing.
void TestServer::stop() {
    if (http_) http_->stop();
    if (runner_ && runner_->thread.joinable()) runner_->thread.join();
    runner_.reset();
    http_.reset();
    service_.reset();
}

bool TestServer::running() const {
    return http_ && http_->running();
}

int TestServer::port() const {
    return port_;
}

std::string TestServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string TestServer::db_path() const {
    return dir_.empty() || !pg_schema_.empty()
               ? std::string()
               : (std::filesystem::path(dir_) / "cloud.db").string();
}

std::string TestServer::create_company(const std::string& user, const std::string& password,
                                       const std::string& company_name) {
    return service().create_company(user, password, company_name);
}

void TestServer::set_push_response_delay(std::chrono::milliseconds delay) {
    push_delay_ = delay;
    if (service_) service_->set_push_response_delay(delay);
}

Service& TestServer::service() {
    // Also thrown after stop(), which destroys the service, so companies can be created only
    // between start() and stop().
    if (!service_) throw std::logic_error("TestServer::start() has not been called");
    return *service_;
}

}  // namespace velmora::cloud
