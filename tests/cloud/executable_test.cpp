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
#include <sys/resource.h>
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

// Runs the built velmora-cloud program as a child process and checks it from outside: by its exit
// code and output pipes, through an HTTP client, and over raw TCP sockets where a request has to
// be slow, malformed or unfinished. Each fixture test has its own temporary directory and
// database. The usual path is to start a process on port 0, wait for a line on standard output,
// take the port from that output, make requests and stop the process. The wait must come before
// port_from(), which searches only text already read. The last test captures the log of an
// in-process TestServer through a callback instead.
class CloudExecutable : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip returns from SetUp() at once and the test body does not run. Without
        // VELMORA_BIN_DIR the path is the bare name, so this looks in the current directory and
        // does not search PATH.
        if (!fs::exists(cloud_binary())) GTEST_SKIP() << "no " << cloud_binary();
        std::string tmpl = (fs::temp_directory_path() / "velmora-cloud-exe-XXXXXX").string();
        // mkdtemp() replaces the X characters in place, so it needs the writable buffer of `tmpl`,
        // and only afterwards does `tmpl` hold the real directory name.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // TearDown() also runs after a skip or a failed SetUp(), when `dir` is still empty.
        // Processes are locals of the test bodies, so they have ended before the directory goes.
        if (!dir.empty()) fs::remove_all(dir);
    }
    // The path is the same on each call within a test, so a second process started there opens the
    // database the first one left behind.
    std::string db() const { return (fs::path(dir) / "cloud.db").string(); }

    fs::path dir;
};


TEST_F(CloudExecutable, ServesTheDemoShopAndLogsWithoutSecrets) {
    std::string master_pw = "master-secret-123";
    {
        // The inner scope closes the stream, and so flushes the password to disk, before the
        // process starts. The file ends in a newline while the master request below sends the
        // password without one, so the program has to drop it for that request to succeed.
        std::ofstream f(dir / "master.pw");
        f << master_pw << "\n";
    }
    // This start leaves out --quiet because the request log on standard error is what the end of
    // the test examines.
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
    // Token and password travel together here, so the requests that use these headers give the log
    // a chance to show either one.
    httplib::Headers h{{"x-token", token}, {"x-username", "demo"}, {"x-password", "demo1234"}};
    json body{{"device_id", "DESKTOP-1"}, {"events", batch({invoice_event("e1", "inv-1")})}};
    auto push = cli.Post("/v1/sync/push", h, body.dump(), "application/json");
    ASSERT_TRUE(push);
    EXPECT_EQ(push->status, 200);
    auto pull = cli.Get("/v1/sync/pull/DESKTOP-2?since_seq=0", h);
    ASSERT_TRUE(pull);
    EXPECT_EQ(pull->status, 200);
    // The refused password is searched for in the log later: a failed sign-in must not be logged
    // with what was typed.
    auto bad = cli.Get("/v1/auth/login", {{"x-username", "demo"}, {"x-password", "wrong-pw"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401);
    auto master =
        cli.Get("/v1/master/companies", {{"x-username", "operator"}, {"x-password", master_pw}});
    ASSERT_TRUE(master);
    EXPECT_EQ(master->status, 200);

    // stop() waits for the process to end and then empties both pipes, so the checks below see the
    // complete output. Before this call the log lines may still be unread.
    EXPECT_EQ(p.stop(SIGTERM), 0) << p.err();
    EXPECT_NE(p.out().find("stopped"), std::string::npos);

    // One log line per request: time, method, path, status, milliseconds.
    std::istringstream lines(p.err());
    std::string line;
    // A line such as "2000-01-01T00:00:00Z GET /v1/health 200 0.4 ms" matches. The path may hold
    // no blank, and anything added after "ms" fails the match.
    std::regex shape("^\\S+Z (GET|POST|DELETE) /\\S* [0-9]{3} [0-9.]+ ms$");
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        EXPECT_EQ(line.find("?"), std::string::npos) << line;  // no query strings
        ++count;
    }
    // The five are the good login, the push, the pull, the refused login and the master request.
    EXPECT_EQ(count, 5) << p.err();
    // The request was sent with "?since_seq=0"; finding the status directly after the device name
    // shows that the query was cut and not just masked.
    EXPECT_NE(p.err().find("GET /v1/sync/pull/DESKTOP-2 200"), std::string::npos);
    EXPECT_NE(p.err().find("GET /v1/auth/login 401"), std::string::npos);
    // Standard output is searched for the token alone, because the demo password is expected there
    // when the account is created, as checked above.
    for (const std::string& secret :
         {token, std::string("demo1234"), master_pw, std::string("wrong-pw")}) {
        EXPECT_EQ(p.err().find(secret), std::string::npos) << "log shows a secret";
        EXPECT_EQ(p.out().find(token), std::string::npos);
    }
}

// Process drops inherited variables that begin with VELMORA_CLOUD_ before it adds the ones given
// here, so settings in the shell that runs the tests cannot change the outcome.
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

// Each guessed pair is tried on a master route and on the shop login, since a built-in account
// could sit behind either. The two refusals differ: 403 for the master route, 401 for the login.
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
        // The inner scope and the stop() end the first process before the second one opens the
        // same database file.
        Process p({"--port", "0", "--db", db(), "--seed-demo", "--quiet"});
        ASSERT_TRUE(p.wait_for_output("(created)")) << p.out() << p.err();
        EXPECT_EQ(p.stop(), 0);
    }
    Process p({"--port", "0", "--db", db(), "--seed-demo", "--quiet"});
    ASSERT_TRUE(p.wait_for_output("already present")) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0);
}

// Both directions are checked: the password from the environment works and the default one does
// not, so a program that accepted both would fail.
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
    // `from`: the local address to connect from (any of 127.0.0.0/8 is this
    // machine, so tests can be clients at several addresses).
    explicit RawConnection(int port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ >= 0 && from) {
            // The port stays zero, which lets the system pick a free one; only the source address
            // is fixed. That address is what the service sees as the client.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                throw std::runtime_error(std::string("cannot bind to ") + from);
            }
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("cannot connect");
        }
    }
    int fd() const { return fd_; }
    // True when the service has closed the connection (or sent a refusal).
    bool closed_by_peer() {
        pollfd p{fd_, POLLIN, 0};
        // A zero time-out makes this a glance and not a wait: with nothing to read, the connection
        // counts as still open.
        if (poll(&p, 1, 0) <= 0) return false;
        char buf[512];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        // Zero bytes mean an orderly close and a negative result a broken connection; both count
        // as closed. The bytes read here are consumed, so a caller that needs the result later has
        // to remember it.
        return n <= 0 || std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 503", 0) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor and closes it once. A copy would close the same number again,
    // perhaps after it was given to another socket; the tests keep connections in unique_ptr for
    // this reason.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // MSG_NOSIGNAL turns a write to a closed connection into a false result. Without it the
    // SIGPIPE signal would end the whole test program, and several tests write to connections the
    // service has already refused.
    bool send(const std::string& s) {
        return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // What arrives within `ms`, until the service closes or `until` is seen.
    std::string receive(int ms, const std::string& until = "\r\n\r\n") {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The whole text is searched on each round, so a marker split across two reads is still
        // found. Bytes that arrived together with the marker or after it are returned as well.
        while (got.find(until) == std::string::npos) {
            // The time left is worked out anew before each poll, so an answer that comes in small
            // pieces cannot stretch the limit: with `ms` 1000 and 300 ms gone, the next poll waits
            // at most 700.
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
    // The constructor returns only once the service has printed its demo account line, so `port`
    // can be read from the output. If it throws, the already built `process` member is destroyed,
    // which kills the child.
    explicit DemoService(const std::string& db)
        : process({"--port", "0", "--db", db, "--seed-demo", "--quiet"}) {
        if (!process.wait_for_output("demo shop account")) {
            throw std::runtime_error("no start: " + process.out() + process.err());
        }
        port = port_from(process.out());
    }
    // Signs in afresh on each call. It throws on failure because the ASSERT macros can be used
    // only in functions that return void.
    std::string token() {
        httplib::Client cli("127.0.0.1", port);
        auto r = cli.Get("/v1/auth/login", {{"x-username", "demo"}, {"x-password", "demo1234"}});
        if (!r || r->status != 200) throw std::runtime_error("no sign-in");
        return json::parse(r->body).at("token");
    }
    Process process;
    int port = -1;
};

// Builds arrays inside one another: nested(3) is [[[]]]. The text is parsed by the test itself, so
// this is meant for moderate depths; the very deep body below stays plain text.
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
    // The body is put together as text so that the test does not have to parse the deep payload.
    // With `as_text` the payload is first turned into a quoted and escaped JSON string; otherwise
    // it stands in the body as an object.
    auto push_payload = [&](const std::string& payload_json, bool as_text) {
        std::string payload = as_text ? json(payload_json).dump() : payload_json;
        std::string body = R"({"device_id":"DESKTOP-1","events":[{"event_id":"e1",)"
                           R"("entity":"customer","action":"upsert","payload":)" +
                           payload + "}]}";
        return cli.Post("/v1/sync/push", h, body, "application/json");
    };
    // Gives -1 when no answer comes, which no stored count can equal, so a service that died is
    // not mistaken for an empty one.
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
        // A 400 could have other causes, so the message must also contain 64 to show that this is
        // the expected refusal.
        EXPECT_NE(r->body.find("64"), std::string::npos) << r->body;
        // Asked after each deep body, so that a process brought down by one form is noticed before
        // the other form is sent.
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
    // All three pushes carry the event id e1. Growth by exactly one shows that the two refusals
    // stored nothing and left nothing behind that blocks this push.
    EXPECT_EQ(stored_events(), before + 1);
    EXPECT_EQ(svc.process.stop(), 0);
}

TEST_F(CloudExecutable, RequestLengthIsCheckedBeforeTheBody) {
    DemoService svc(db());
    // The lengths cover a number that is too large, one of 23 digits that fits no 64-bit integer
    // but must still give 413, and three that are not plain decimal digits. "12abc" must give 400,
    // so reading the leading 12 and ignoring the rest is not enough.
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
        // The empty line completes the headers, so the service has all it needs to decide although
        // no body byte follows.
        ASSERT_TRUE(conn.send(head + "\r\n"));
        // The body never comes: the answer must not wait for it (the read
        // time-out is 5 seconds).
        auto start = std::chrono::steady_clock::now();
        // The three limits work together: an answer given only when the 5 second read time-out
        // expires still falls inside these 10 seconds, so its status is seen, but it breaks the 3
        // second bound below.
        std::string answer = conn.receive(10000);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.status)));
        EXPECT_LT(waited, std::chrono::seconds(3));
    }
    EXPECT_EQ(svc.process.stop(), 0);
}

TEST_F(CloudExecutable, SlowAndIdleClientsLeaveRoomForOthers) {
    DemoService svc(db());
    // The token is fetched before the crowd connects, so a slow sign-in cannot stop the test
    // before the part it is about.
    std::string token = svc.token();
    // 200 connections from one other address: half trickle a request a
    // byte at a time, half are open and silent.
    std::vector<std::unique_ptr<RawConnection>> slow, idle;
    for (int i = 0; i < 100; ++i) {
        slow.push_back(std::make_unique<RawConnection>(svc.port, "127.0.0.2"));
        idle.push_back(std::make_unique<RawConnection>(svc.port, "127.0.0.2"));
        slow.back()->send("P");
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // With the "P" already sent this makes a request line and one header, but no empty line,
        // so the request stays incomplete. At about one byte a second its 37 bytes last longer
        // than the two calls may take.
        const std::string rest = "OST /v1/sync/push HTTP/1.1\r\nHost: x\r\n";
        for (std::size_t i = 0; !done && i < rest.size(); ++i) {
            for (auto& c : slow) c->send(rest.substr(i, 1));
            // The one-second pause is split into ten short ones so that the thread notices `done`
            // within about 100 ms and the join below is quick.
            for (int k = 0; k < 10 && !done; ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    });
    // Gives the service time to take up the slow connections before the ordinary client is
    // measured.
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
    // The thread is joined before any ASSERT below can return from the test, because destroying a
    // thread that was not joined ends the program.
    done = true;
    trickle.join();

    ASSERT_TRUE(health) << "no health answer beside 200 slow connections";
    EXPECT_EQ(health->status, 200);
    ASSERT_TRUE(push) << "no push answer beside 200 slow connections";
    EXPECT_EQ(push->status, 200) << push->body;
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(svc.process.stop(), 0);
}

// The status of an HTTP answer ("HTTP/1.1 413 ..."), 0 for none.
int status_of(const std::string& answer) {
    // "HTTP/1.1 " is 9 characters and the status the next 3, so an answer needs at least 12:
    // "HTTP/1.1 413" gives 413. Anything shorter or with another start gives 0.
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

TEST_F(CloudExecutable, RequestFramingAndHeadersAreBounded) {
    DemoService svc(db());
    const std::string token = svc.token();
    // Ends after a header and without the empty line, so that each case can add its own headers
    // before the request is closed.
    const std::string push_head = "POST /v1/sync/push HTTP/1.1\r\nHost: x\r\nx-token: " + token +
                                  "\r\nContent-Type: application/json\r\n";
    // Cuts `data` into chunks of `piece` bytes, which must be above zero, each led by its size in
    // hexadecimal. 250 bytes in pieces of 100 give the sizes 64, 64 and 32, then the closing chunk
    // of size 0.
    auto chunked = [](const std::string& data, std::size_t piece) {
        std::string out;
        char size[32];
        for (std::size_t at = 0; at < data.size(); at += piece) {
            std::string part = data.substr(at, piece);
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    const std::string small_push =
        json{{"device_id", "DESKTOP-1"}, {"events", batch({customer_event("chunk-1", "c-chunk")})}}
            .dump();
    // A JSON body of 5 MiB: one customer whose note is long.
    const std::string big_push =
        json{{"device_id", "DESKTOP-1"},
             {"events",
              {{{"event_id", "big-1"},
                {"entity", "customer"},
                {"action", "upsert"},
                {"payload", {{"customer_id", "c-big"}, {"notes", std::string(5 << 20, 'n')}}}}}}}
            .dump();
    // Each header line is 8 bytes, 1.6 MB in total: many tiny lines. The next text takes the
    // opposite form, five lines of 8,010 bytes, so both number and size are tried.
    std::string many_headers;
    for (int i = 0; i < 200000; ++i) many_headers += "X-H: v\r\n";
    std::string long_headers;
    for (int i = 0; i < 5; ++i) long_headers += "X-Long: " + std::string(8000, 'v') + "\r\n";
    // Goes with the push that must succeed, to show that the bounds still leave room for a request
    // with 60 extra headers.
    std::string some_headers;
    for (int i = 0; i < 60; ++i) some_headers += "X-Some-" + std::to_string(i) + ": v\r\n";

    struct Case {
        const char* name;
        std::string head;  // after the request line's own headers
        std::string body;
        int status;
        bool at_once;  // answered without waiting for the (missing) body
    };
    // The cases with `at_once` send no body, so the refusal has to come from the headers alone.
    // The chunk size line without an end carries 12 MiB after the ";" and never reaches any chunk
    // data; a bound that counted data bytes only would miss it.
    const std::vector<Case> cases{
        {"gzip body", "Content-Encoding: gzip\r\nContent-Length: 40000\r\n", "", 415, true},
        {"deflate body, chunked", "Content-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n",
         "", 415, true},
        {"brotli body", "Content-Encoding: br\r\nContent-Length: 20\r\n", "", 415, true},
        {"unknown transfer coding", "Transfer-Encoding: gzip\r\n", "", 501, true},
        {"chunked after another coding", "Transfer-Encoding: gzip, chunked\r\n", "", 501, true},
        {"two transfer codings", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         "", 501, true},
        {"length and chunked", "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n", "", 400,
         true},
        {"200,000 headers", many_headers, "", 431, true},
        {"40 KB of headers", long_headers, "", 431, true},
        {"chunked body past 4 MiB", "Transfer-Encoding: chunked\r\n",
         chunked(big_push, 64 * 1024), 413, false},
        {"chunk size line without end", "Transfer-Encoding: chunked\r\n",
         "1;" + std::string(12 << 20, 'a'), 413, false},
        {"chunked push of ordinary size", "Transfer-Encoding: chunked\r\n" + some_headers,
         chunked(small_push, 100), 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(svc.port);
        // The result of sending is not checked, because a refusal may cut a large request short.
        // Sending from the same thread could block on full buffers, with nobody left to read the
        // answer.
        const std::string request = push_head + c.head + "\r\n" + c.body;
        // Sent beside the reading: the service may stop reading midway.
        std::thread sender([&] { conn.send(request); });
        auto start = std::chrono::steady_clock::now();
        std::string answer = conn.receive(20000);
        auto waited = std::chrono::steady_clock::now() - start;
        ::shutdown(conn.fd(), SHUT_RDWR);
        // The join comes after the shutdown, which releases a send still blocked on a service that
        // has stopped reading. In the other order the test could hang here.
        sender.join();
        EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
        if (c.at_once) {
            EXPECT_LT(waited, std::chrono::seconds(3));
        }
    }
    // Still serving; nothing of the refused bodies was stored.
    httplib::Client cli("127.0.0.1", svc.port);
    auto pulled = cli.Get("/v1/sync/pull/DESKTOP-2?since_seq=0", {{"x-token", token}});
    ASSERT_TRUE(pulled) << svc.process.err();
    // Finding the accepted chunked push shows that the pull does list new events, which gives the
    // absence of the refused one its meaning.
    EXPECT_NE(pulled->body.find("chunk-1"), std::string::npos);
    EXPECT_EQ(pulled->body.find("big-1"), std::string::npos);
    EXPECT_EQ(svc.process.stop(), 0);
}

TEST_F(CloudExecutable, OneConnectionCarriesRequestAfterRequest) {
    DemoService svc(db());
    const std::string token = svc.token();
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::string health = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string body =
        json{{"device_id", "DESKTOP-1"}, {"events", batch({customer_event("ka-1", "c-ka")})}}
            .dump();
    // The whole body goes as one chunk, led by its length in hexadecimal and followed by the
    // zero-size chunk, which tells the service where the next request on the connection begins.
    const std::string push = "POST /v1/sync/push HTTP/1.1\r\nHost: x\r\nx-token: " + token +
                             "\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n" +
                             [&] {
                                 char size[16];
                                 std::snprintf(size, sizeof size, "%zx\r\n", body.size());
                                 return size + body + "\r\n0\r\n\r\n";
                             }();
    RawConnection conn(svc.port);
    // One after the other, a chunked body among them, then two at once.
    for (const std::string* r : {&health, &push, &health}) {
        ASSERT_TRUE(conn.send(*r));
        // Reading on to "}" takes in the body as well. Stopping at the empty line could leave the
        // body in the socket; the next answer would then not begin with "HTTP/1.1 " and
        // status_of() would give 0.
        std::string answer = conn.receive(5000, "}");
        EXPECT_EQ(status_of(answer), 200) << answer;
    }
    // Both requests go out in one write, so bytes of the second may be read along with the first.
    // The service must keep them and answer both.
    ASSERT_TRUE(conn.send(health + health));
    std::string both;
    // The marker \x01 is not expected in an answer, so each call collects for 100 ms or until the
    // close. Fifty rounds bound the wait at about 5 seconds, and the loop ends early once two
    // answers are counted.
    for (int i = 0; i < 50 && count(both, "HTTP/1.1 200") < 2; ++i) both += conn.receive(100, "\x01");
    EXPECT_EQ(count(both, "HTTP/1.1 200"), 2) << both;
    EXPECT_EQ(svc.process.stop(), 0);
}

// One HTTP/1.1 request on a new connection from `from`; the answer's status
// and body (status 0: none within `ms`).
struct RawAnswer {
    int status = 0;
    std::string body;
};
RawAnswer request_from(const char* from, int port, const std::string& method,
                       const std::string& target, const std::string& headers,
                       const std::string& body = {}, int ms = 10000) {
    RawConnection conn(port, from);
    // "Connection: close" makes the service end the connection after its answer, which is how the
    // read below knows that the answer is complete. Each line in `headers` must bring its own line
    // ending, since Content-Length follows directly.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                      headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
    if (!conn.send(req)) return {};
    std::string got = conn.receive(ms, "\x01");  // until the service closes
    RawAnswer a;
    a.status = status_of(got);
    std::size_t end = got.find("\r\n\r\n");
    // Skips the 4 characters of the empty line. If the headers never ended, the body stays empty
    // while the status may already be set.
    if (end != std::string::npos) a.body = got.substr(end + 4);
    return a;
}

// Raises this process's open-file limit (and so its children's) as far as
// allowed; returns it.
rlim_t raise_open_files() {
    // A process may raise its soft limit up to the hard one without special rights. The limit is
    // read again at the end so that the value in force is returned even if the change was refused.
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur;
}

TEST_F(CloudExecutable, ManyConnectionsFromOneAddressLeaveRoomForOthers) {
    // Has to run before the service starts, because a child takes over the limits its parent has
    // at that moment.
    const rlim_t files = raise_open_files();
    // Keeps 150 descriptors back for everything else: a limit of 1024 gives 874 connections, 4096
    // gives 1000, and 200 or less gives 50.
    const int count = static_cast<int>(std::min<rlim_t>(1000, files > 200 ? files - 150 : 50));
    DemoService svc(db());
    // `count` connections from 127.0.0.1 that start a request and trickle
    // it on: each one the service takes holds a worker for 15 seconds.
    std::vector<std::unique_ptr<RawConnection>> crowd;
    for (int i = 0; i < count; ++i) {
        crowd.push_back(std::make_unique<RawConnection>(svc.port, "127.0.0.1"));
        crowd.back()->send("G");
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string rest = "ET /v1/health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
        for (std::size_t i = 0; !done; ++i) {
            // After the fixed text each connection goes on with "x" as an endless header value, so
            // no request is completed before `done` is set, however long the test takes.
            for (auto& c : crowd) c->send(i < rest.size() ? rest.substr(i, 1) : "x");
            for (int k = 0; k < 10 && !done; ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    });
    // Those beyond the bound are refused as the service accepts them (on a
    // loaded machine that may take a moment); the earlier program queued
    // every one of them for a worker and closed none.
    std::vector<bool> refused(crowd.size(), false);
    int still_open = count;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         still_open > 64 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        still_open = 0;
        for (std::size_t i = 0; i < crowd.size(); ++i) {
            // A refusal is kept once seen and the connection is not asked again, since
            // closed_by_peer() consumes what it reads. Each round counts the open ones afresh and
            // the loop stops at 64 or fewer.
            if (!refused[i]) refused[i] = crowd[i]->closed_by_peer();
            still_open += refused[i] ? 0 : 1;
        }
    }

    // Another address: health, sign-in, push and pull, each answered at once.
    using Clock = std::chrono::steady_clock;
    auto longest = Clock::duration::zero();
    // Runs one call and keeps the longest time so far, so a single bound at the end covers all
    // four calls, and a slow one cannot hide behind three quick ones.
    auto timed = [&](auto&& call) {
        auto start = Clock::now();
        RawAnswer a = call();
        longest = std::max(longest, Clock::now() - start);
        return a;
    };
    RawAnswer health =
        timed([&] { return request_from("127.0.0.2", svc.port, "GET", "/v1/health", ""); });
    RawAnswer login = timed([&] {
        return request_from("127.0.0.2", svc.port, "GET", "/v1/auth/login",
                            "x-username: demo\r\nx-password: demo1234\r\n");
    });
    std::string token;
    // The body is parsed only on success. A failed sign-in then leaves the token empty and shows
    // up in the checks below, where parsing it could throw while the trickle thread is still
    // running.
    if (login.status == 200) token = json::parse(login.body).at("token");
    const std::string auth = "x-token: " + token + "\r\n";
    RawAnswer push = timed([&] {
        return request_from(
            "127.0.0.2", svc.port, "POST", "/v1/sync/push",
            auth + "Content-Type: application/json\r\n",
            json{{"device_id", "DESKTOP-2"}, {"events", batch({customer_event("m1", "c-m1")})}}
                .dump());
    });
    RawAnswer pull = timed([&] {
        return request_from("127.0.0.2", svc.port, "GET", "/v1/sync/pull/DESKTOP-3?since_seq=0",
                            auth);
    });
    done = true;
    trickle.join();

    EXPECT_LE(still_open, 64) << "of " << count << " connections from one address";
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(push.status, 200) << push.body;
    EXPECT_EQ(pull.status, 200);
    // The event was pushed as DESKTOP-2 and is pulled as DESKTOP-3, so a 200 with an empty list
    // would not be enough.
    EXPECT_NE(pull.body.find("c-m1"), std::string::npos);
    // Unhindered calls take milliseconds (bench/cloud measures them; the
    // earlier program left them unanswered for 10 seconds and more); the
    // bound leaves room for a machine loaded many times over, with
    // sanitizers.
    EXPECT_LT(longest, std::chrono::seconds(5))
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    // Closes the client sockets before stop(), which waits for the process to end without a time
    // limit.
    crowd.clear();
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
        // A new database and a new process for each case keep the failed sign-ins of one case from
        // counting in the next.
        fs::remove(db());
        std::vector<std::string> args{"--port", "0", "--db", db(), "--seed-demo", "--quiet"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Process p(args);
        ASSERT_TRUE(p.wait_for_output("demo shop account")) << p.out() << p.err();
        httplib::Client cli("127.0.0.1", port_from(p.out()));
        // The address under test is the last entry of the header, behind a first entry that stays
        // the same. A service that took the first entry would see one client throughout and fail
        // the cases where the header is believed.
        auto login = [&](const char* from, const char* password) {
            auto r = cli.Get("/v1/auth/login",
                             {{"x-username", "demo"},
                              {"x-password", password},
                              {"X-Forwarded-For", std::string("203.0.113.9, ") + from}});
            return r ? r->status : 0;
        };
        // Five wrong passwords are each answered with 401. The sixth try is refused with 429
        // although its password is right, so the hold does not depend on what is sent.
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
    // Neither password may appear: the second was not applied, so printing it would mislead, and
    // the first belongs to the existing account. The sign-in below confirms that the first one is
    // still valid.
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
        // wait_exit() gives -1 after 10 seconds, so a program that starts serving in spite of the
        // bad command line fails here and does not hang the test.
        EXPECT_EQ(p.wait_exit(), 2);
        EXPECT_NE(p.err().find("--db"), std::string::npos) << p.err();
    }
    {
        // A master user without any password. Process removes inherited VELMORA_CLOUD_ variables,
        // so no password can come from the environment and make this line valid.
        Process p({"--db", db(), "--master-user", "op"});
        EXPECT_EQ(p.wait_exit(), 2);
    }
    {
        Process p({"--db", db(), "--frobnicate"});
        EXPECT_EQ(p.wait_exit(), 2);
    }
    {
        // Asking for help is no error: the exit code is 0 and the text goes to standard output,
        // while the complaint about --db above is expected on standard error.
        Process p({"--help"});
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_NE(p.out().find("--max-events"), std::string::npos);
    }
}

TEST_F(CloudExecutable, PortInUseIsReported) {
    // The in-process server is there only to hold the port, and it stays alive until the test
    // ends. The expected exit code is 1, apart from the 2 of a bad command line.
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
        // The callback can run while the test thread is still making requests, so both sides take
        // the lock before they touch `lines`.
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
    // The password is placed in the query on purpose. The request is refused with 403 but still
    // logged, and the line must not repeat the query.
    c.get("/v1/master/companies?search=very-secret-pw");
    c.raw().Post("/v1/sync/push", std::string(5 * 1024 * 1024, 'x'), "application/json");
    // The server is stopped before the lines are counted, so that a line written after its answer
    // went out is not missed.
    server.stop();

    std::lock_guard<std::mutex> lock(mu);
    // A line is written once the answer has gone out, so two quick requests
    // may log in either order.
    ASSERT_EQ(lines.size(), 5u);
    // Each expected text has a blank after the status and the status directly after the path, so a
    // logged query string would break the match for the pull and the master request.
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
