// The velmora-cloud program itself: its command line, what it prints on
// start, its request log (never a password or token) and a clean stop on
// SIGTERM; plus the request log of the in-process server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "cloud_client.h"
#include "cloud_process.h"

namespace velmora::cloud::testing {
namespace {

namespace fs = std::filesystem;

class CloudExecutable : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(cloud_binary())) GTEST_SKIP() << "no " << cloud_binary();
        std::string tmpl = (fs::temp_directory_path() / "velmora-cloud-exe-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }
    std::string db() const { return (fs::path(dir) / "cloud.db").string(); }

    fs::path dir;
};


TEST_F(CloudExecutable, ServesTheDemoShopAndLogsWithoutSecrets) {
    std::string master_pw = "master-secret-123";
    {
        std::ofstream f(dir / "master.pw");
        f << master_pw << "\n";
    }
    Process p({"--port", "0", "--db", db(), "--seed-demo", "--master-user", "operator",
               "--master-password-file", (dir / "master.pw").string()});
    ASSERT_TRUE(p.wait_for_output("demo shop account")) << p.out() << p.err();
    int port = port_from(p.out());
    ASSERT_GT(port, 0) << p.out();
    EXPECT_NE(p.out().find("user name demo, password demo1234"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("master account: operator"), std::string::npos);
    EXPECT_EQ(p.out().find(master_pw), std::string::npos);

    httplib::Client cli("127.0.0.1", port);
    auto login = cli.Get("/v1/auth/login", {{"x-username", "demo"}, {"x-password", "demo1234"}});
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    std::string token = json::parse(login->body).at("token");
    httplib::Headers h{{"x-token", token}, {"x-username", "demo"}, {"x-password", "demo1234"}};
    json body{{"device_id", "DESKTOP-1"}, {"events", batch({invoice_event("e1", "inv-1")})}};
    auto push = cli.Post("/v1/sync/push", h, body.dump(), "application/json");
    ASSERT_TRUE(push);
    EXPECT_EQ(push->status, 200);
    auto pull = cli.Get("/v1/sync/pull/DESKTOP-2?since_seq=0", h);
    ASSERT_TRUE(pull);
    EXPECT_EQ(pull->status, 200);
    auto bad = cli.Get("/v1/auth/login", {{"x-username", "demo"}, {"x-password", "wrong-pw"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401);
    auto master =
        cli.Get("/v1/master/companies", {{"x-username", "operator"}, {"x-password", master_pw}});
    ASSERT_TRUE(master);
    EXPECT_EQ(master->status, 200);

    EXPECT_EQ(p.stop(SIGTERM), 0) << p.err();
    EXPECT_NE(p.out().find("stopped"), std::string::npos);

    // One log line per request: time, method, path, status, milliseconds.
    std::istringstream lines(p.err());
    std::string line;
    std::regex shape("^\\S+Z (GET|POST|DELETE) /\\S* [0-9]{3} [0-9.]+ ms$");
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        EXPECT_EQ(line.find("?"), std::string::npos) << line;  // no query strings
        ++count;
    }
    EXPECT_EQ(count, 5) << p.err();
    EXPECT_NE(p.err().find("GET /v1/sync/pull/DESKTOP-2 200"), std::string::npos);
    EXPECT_NE(p.err().find("GET /v1/auth/login 401"), std::string::npos);
    for (const std::string& secret :
         {token, std::string("demo1234"), master_pw, std::string("wrong-pw")}) {
        EXPECT_EQ(p.err().find(secret), std::string::npos) << "log shows a secret";
        EXPECT_EQ(p.out().find(token), std::string::npos);
    }
}

TEST_F(CloudExecutable, MasterPasswordFromTheEnvironment) {
    Process p({"--port", "0", "--db", db(), "--quiet"},
              {"VELMORA_CLOUD_MASTER_USER=envop", "VELMORA_CLOUD_MASTER_PASSWORD=env-pass-1"});
    ASSERT_TRUE(p.wait_for_output("master account: envop")) << p.out() << p.err();
    int port = port_from(p.out());
    ASSERT_GT(port, 0);
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get("/v1/master/revenue", {{"x-username", "envop"}, {"x-password", "env-pass-1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(p.stop(), 0);
    EXPECT_EQ(p.err(), "");  // --quiet: no request lines
}

TEST_F(CloudExecutable, NoMasterAccountIsBuiltIn) {
    Process p({"--port", "0", "--db", db()});
    ASSERT_TRUE(p.wait_for_output("no master account")) << p.out() << p.err();
    int port = port_from(p.out());
    httplib::Client cli("127.0.0.1", port);
    for (auto [u, pw] : {std::pair<const char*, const char*>{"admin", "admin"},
                         {"master", "master"},
                         {"root", "password"}}) {
        auto r = cli.Get("/v1/master/companies", {{"x-username", u}, {"x-password", pw}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        auto l = cli.Get("/v1/auth/login", {{"x-username", u}, {"x-password", pw}});
        EXPECT_EQ(l->status, 401);
    }
    EXPECT_EQ(p.stop(), 0);
}

TEST_F(CloudExecutable, SeedDemoKeepsAnExistingDemoAccount) {
    {
        Process p({"--port", "0", "--db", db(), "--seed-demo", "--quiet"});
        ASSERT_TRUE(p.wait_for_output("(created)")) << p.out() << p.err();
        EXPECT_EQ(p.stop(), 0);
    }
    Process p({"--port", "0", "--db", db(), "--seed-demo", "--quiet"});
    ASSERT_TRUE(p.wait_for_output("already present")) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0);
}

TEST_F(CloudExecutable, DemoPasswordFromTheEnvironment) {
    Process p({"--port", "0", "--db", db(), "--seed-demo", "--quiet"},
              {"VELMORA_CLOUD_DEMO_PASSWORD=other-demo-pw"});
    ASSERT_TRUE(p.wait_for_output("password other-demo-pw (created)")) << p.out() << p.err();
    httplib::Client cli("127.0.0.1", port_from(p.out()));
    auto ok = cli.Get("/v1/auth/login", {{"x-username", "demo"}, {"x-password", "other-demo-pw"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto old = cli.Get("/v1/auth/login", {{"x-username", "demo"}, {"x-password", "demo1234"}});
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 401);
    EXPECT_EQ(p.stop(), 0);
}

// A plain TCP connection to the service, for what an HTTP client does not
// send: bodies that never come, bytes trickled one by one.
class RawConnection {
  public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("cannot connect");
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& s) {
        return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // What arrives within `ms`, until the service closes or `until` is seen.
    std::string receive(int ms, const std::string& until = "\r\n\r\n") {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.find(until) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

  private:
    int fd_ = -1;
};

// A started service with the demo shop; the port it listens on.
struct DemoService {
    explicit DemoService(const std::string& db)
        : process({"--port", "0", "--db", db, "--seed-demo", "--quiet"}) {
        if (!process.wait_for_output("demo shop account")) {
            throw std::runtime_error("no start: " + process.out() + process.err());
        }
        port = port_from(process.out());
    }
    std::string token() {
        httplib::Client cli("127.0.0.1", port);
        auto r = cli.Get("/v1/auth/login", {{"x-username", "demo"}, {"x-password", "demo1234"}});
        if (!r || r->status != 200) throw std::runtime_error("no sign-in");
        return json::parse(r->body).at("token");
    }
    Process process;
    int port = -1;
};

json nested(int depth) {
    std::string s(static_cast<std::size_t>(depth), '[');
    s += std::string(static_cast<std::size_t>(depth), ']');
    return json::parse(s);
}

TEST_F(CloudExecutable, DeeplyNestedBodiesAreRefusedAndTheServiceLives) {
    DemoService svc(db());
    std::string token = svc.token();
    httplib::Client cli("127.0.0.1", svc.port);
    cli.set_read_timeout(30, 0);
    httplib::Headers h{{"x-token", token}};
    auto push_payload = [&](const std::string& payload_json, bool as_text) {
        std::string payload = as_text ? json(payload_json).dump() : payload_json;
        std::string body = R"({"device_id":"DESKTOP-1","events":[{"event_id":"e1",)"
                           R"("entity":"customer","action":"upsert","payload":)" +
                           payload + "}]}";
        return cli.Post("/v1/sync/push", h, body, "application/json");
    };
    auto stored_events = [&] {
        auto pulled = cli.Get("/v1/sync/pull/DESKTOP-2?since_seq=0", h);
        return pulled ? json::parse(pulled->body).at("count").get<long long>() : -1;
    };
    const long long before = stored_events();  // the demo shop's own history
    ASSERT_GE(before, 0);
    // About 65,600 levels (131 KB), in the body itself and as a payload text.
    std::string deep =
        R"({"customer_id":"c1","x":)" + std::string(65600, '[') + std::string(65600, ']') + "}";
    for (bool as_text : {false, true}) {
        SCOPED_TRACE(as_text ? "payload as text" : "payload as object");
        auto r = push_payload(deep, as_text);
        ASSERT_TRUE(r) << "no answer: " << svc.process.err();
        EXPECT_EQ(r->status, 400);
        EXPECT_NE(r->body.find("64"), std::string::npos) << r->body;
        auto health = cli.Get("/v1/health");
        ASSERT_TRUE(health) << "the service is gone: " << svc.process.err();
        EXPECT_EQ(health->status, 200);
    }
    // Nothing was stored; a payload of ordinary depth still goes in.
    EXPECT_EQ(stored_events(), before);
    json ok{{"customer_id", "c1"}, {"x", nested(50)}};
    auto r = push_payload(ok.dump(), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(stored_events(), before + 1);
    EXPECT_EQ(svc.process.stop(), 0);
}

TEST_F(CloudExecutable, RequestLengthIsCheckedBeforeTheBody) {
    DemoService svc(db());
    struct Case {
        const char* length;
        int status;
    };
    // nullptr: no Content-Length at all.
    for (const Case& c :
         {Case{"999999999", 413}, Case{"99999999999999999999999", 413}, Case{"-5", 400},
          Case{"12abc", 400}, Case{"0x10", 400}, Case{nullptr, 411}}) {
        SCOPED_TRACE(c.length ? c.length : "none");
        RawConnection conn(svc.port);
        std::string head =
            "POST /v1/sync/push HTTP/1.1\r\nHost: x\r\n"
            "Content-Type: application/json\r\n";
        if (c.length) head += std::string("Content-Length: ") + c.length + "\r\n";
        ASSERT_TRUE(conn.send(head + "\r\n"));
        // The body never comes: the answer must not wait for it (the read
        // time-out is 5 seconds).
        auto start = std::chrono::steady_clock::now();
        std::string answer = conn.receive(10000);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.status)));
        EXPECT_LT(waited, std::chrono::seconds(3));
    }
    EXPECT_EQ(svc.process.stop(), 0);
}

TEST_F(CloudExecutable, SlowAndIdleClientsLeaveRoomForOthers) {
    DemoService svc(db());
    std::string token = svc.token();
    // 200 connections from this one address: half trickle a request a byte
    // at a time, half are open and silent.
    std::vector<std::unique_ptr<RawConnection>> slow, idle;
    for (int i = 0; i < 100; ++i) {
        slow.push_back(std::make_unique<RawConnection>(svc.port));
        idle.push_back(std::make_unique<RawConnection>(svc.port));
        slow.back()->send("P");
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string rest = "OST /v1/sync/push HTTP/1.1\r\nHost: x\r\n";
        for (std::size_t i = 0; !done && i < rest.size(); ++i) {
            for (auto& c : slow) c->send(rest.substr(i, 1));
            for (int k = 0; k < 10 && !done; ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    httplib::Client cli("127.0.0.1", svc.port);
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(5, 0);
    auto start = std::chrono::steady_clock::now();
    auto health = cli.Get("/v1/health");
    json body{{"device_id", "DESKTOP-1"},
              {"events",
               {{{"event_id", "e1"},
                 {"entity", "customer"},
                 {"action", "upsert"},
                 {"payload", {{"customer_id", "c1"}, {"first_name", "JANE"}}}}}}};
    auto push = cli.Post("/v1/sync/push", {{"x-token", token}}, body.dump(), "application/json");
    auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    trickle.join();

    ASSERT_TRUE(health) << "no health answer beside 200 slow connections";
    EXPECT_EQ(health->status, 200);
    ASSERT_TRUE(push) << "no push answer beside 200 slow connections";
    EXPECT_EQ(push->status, 200) << push->body;
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(svc.process.stop(), 0);
}

TEST_F(CloudExecutable, GuessesAreCountedUnderTheForwardedAddressOnlyFromTheProxy) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool header_believed;
    };
    const Case cases[] = {
        {"direct", {}, false},
        {"behind a proxy on this host", {"--behind-proxy"}, true},
        {"this host named as the proxy", {"--behind-proxy", "--trusted-proxy", "127.0.0.1"}, true},
        // Only the proxy's own calls may name the client: a caller that
        // reaches the port around it (here from loopback) may not.
        {"another host as the proxy", {"--behind-proxy", "--trusted-proxy", "192.0.2.80"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(db());
        std::vector<std::string> args{"--port", "0", "--db", db(), "--seed-demo", "--quiet"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Process p(args);
        ASSERT_TRUE(p.wait_for_output("demo shop account")) << p.out() << p.err();
        httplib::Client cli("127.0.0.1", port_from(p.out()));
        auto login = [&](const char* from, const char* password) {
            auto r = cli.Get("/v1/auth/login",
                             {{"x-username", "demo"},
                              {"x-password", password},
                              {"X-Forwarded-For", std::string("203.0.113.9, ") + from}});
            return r ? r->status : 0;
        };
        for (int i = 0; i < 5; ++i) EXPECT_EQ(login("10.0.0.1", "wrong"), 401) << i;
        EXPECT_EQ(login("10.0.0.1", "demo1234"), 429);
        // Another shop's router: held up only when the header is ignored
        // (a client could write any address into it).
        EXPECT_EQ(login("10.0.0.2", "demo1234"), c.header_believed ? 200 : 429);
        EXPECT_EQ(p.stop(), 0);
    }
}

TEST_F(CloudExecutable, DemoPasswordIsShownOnlyWhenTheAccountIsMade) {
    {
        Process p({"--port", "0", "--db", db(), "--seed-demo", "--quiet"},
                  {"VELMORA_CLOUD_DEMO_PASSWORD=first-demo-pw"});
        ASSERT_TRUE(p.wait_for_output("password first-demo-pw (created)")) << p.out();
        EXPECT_EQ(p.stop(), 0);
    }
    Process p({"--port", "0", "--db", db(), "--seed-demo", "--quiet"},
              {"VELMORA_CLOUD_DEMO_PASSWORD=second-demo-pw"});
    ASSERT_TRUE(p.wait_for_output("keeps its own password")) << p.out();
    EXPECT_EQ(p.out().find("second-demo-pw"), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find("first-demo-pw"), std::string::npos) << p.out();
    httplib::Client cli("127.0.0.1", port_from(p.out()));
    auto kept =
        cli.Get("/v1/auth/login", {{"x-username", "demo"}, {"x-password", "first-demo-pw"}});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 200);
    EXPECT_EQ(p.stop(), 0);
}

TEST_F(CloudExecutable, BadCommandLinesAreRefused) {
    {
        Process p({"--port", "0"});
        EXPECT_EQ(p.wait_exit(), 2);
        EXPECT_NE(p.err().find("--db"), std::string::npos) << p.err();
    }
    {
        Process p({"--db", db(), "--master-user", "op"});
        EXPECT_EQ(p.wait_exit(), 2);
    }
    {
        Process p({"--db", db(), "--frobnicate"});
        EXPECT_EQ(p.wait_exit(), 2);
    }
    {
        Process p({"--help"});
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_NE(p.out().find("--max-events"), std::string::npos);
    }
}

TEST_F(CloudExecutable, PortInUseIsReported) {
    TestServer other;
    other.start();
    Process p({"--port", std::to_string(other.port()), "--db", db()});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_NE(p.err().find("cannot bind"), std::string::npos) << p.err();
}

// ---------------------------------------------------------------------------

TEST(CloudRequestLog, OneLinePerRequestWithoutSecrets) {
    std::mutex mu;
    std::vector<std::string> lines;
    TestServer server;
    server.set_request_log([&](const std::string& l) {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(l);
    });
    server.start();
    server.create_company("shop_a", "very-secret-pw", "Alpha");
    CloudClient c(server);
    Answer login = c.login("shop_a", "very-secret-pw");
    ASSERT_EQ(login.status, 200);
    std::string token = login.j.at("token");
    c.use_password("shop_a", "very-secret-pw");
    c.push("DESKTOP-1", batch({customer_event("e1", "c1")}));
    c.pull("DESKTOP-2", 0);
    c.get("/v1/master/companies?search=very-secret-pw");
    c.raw().Post("/v1/sync/push", std::string(5 * 1024 * 1024, 'x'), "application/json");
    server.stop();

    std::lock_guard<std::mutex> lock(mu);
    // A line is written once the answer has gone out, so two quick requests
    // may log in either order.
    ASSERT_EQ(lines.size(), 5u);
    for (const char* expected :
         {"GET /v1/auth/login 200 ", "POST /v1/sync/push 200 ", "GET /v1/sync/pull/DESKTOP-2 200 ",
          "GET /v1/master/companies 403 ", "POST /v1/sync/push 413 "}) {
        EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(expected)));
    }
    for (const auto& l : lines) {
        EXPECT_THAT(l, ::testing::EndsWith(" ms"));
        EXPECT_EQ(l.find("very-secret-pw"), std::string::npos) << l;
        EXPECT_EQ(l.find(token), std::string::npos) << l;
    }
}

}  // namespace
}  // namespace velmora::cloud::testing
