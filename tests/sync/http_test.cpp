// The HTTP wrapper: loopback rule, time-out, TLS verification with a CA file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support.h"
#include "sync/http.h"

using namespace velmora;
using namespace velmora::synctest;

namespace {

TEST(Http, LoopbackHosts) {
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {{"127.0.0.1", true}, {"127.8.9.10", true}, {"localhost", true},
                 {"LOCALHOST", true}, {"::1", true},        {"[::1]", true},
                 {"128.0.0.1", false}, {"10.0.0.1", false}, {"example.com", false},
                 {"localhost.example.com", false}, {"::2", false}, {"", false}};
    for (const Case& c : cases) EXPECT_EQ(sync::is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(Http, PlainHttpRefusedForOtherHostsBeforeSending) {
    for (const char* url : {"http://cloud.example.com/v1/sync/push", "http://192.0.2.7:8080/x",
                            "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
        sync::HttpRequest req;
        req.url = url;
        req.timeout_ms = 200;
        sync::HttpResponse r = sync::http_send(req);
        EXPECT_FALSE(r.ok) << url;
        EXPECT_EQ(r.status, 0) << url;
        EXPECT_FALSE(r.error.empty()) << url;
    }
    sync::HttpRequest req;
    req.url = "http://cloud.example.com/";
    EXPECT_NE(sync::http_send(req).error.find("https"), std::string::npos);
}

TEST(Http, MethodQueryHeadersAndBodyReachTheServer) {
    FakeCloud cloud;
    sync::HttpRequest req;
    req.method = "POST";
    req.url = cloud.base() + "/echo";
    req.headers = {{"X-One", "1"}};
    req.query = {{"a b", "c&d"}, {"n", "5"}};
    req.body = R"({"k":1})";
    sync::HttpResponse r = sync::http_send(req);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    auto rec = cloud.requests().at(0);
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.header("X-One"), "1");
    EXPECT_EQ(rec.params.find("a b")->second, "c&d");
    EXPECT_EQ(rec.body, R"({"k":1})");
}

TEST(Http, TimeOutIsAFailure) {
    FakeCloud cloud;
    cloud.set_handler([](const Recorded&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        res.set_content("late", "text/plain");
    });
    sync::HttpRequest req;
    req.url = cloud.base() + "/slow";
    req.timeout_ms = 150;
    sync::HttpResponse r = sync::http_send(req);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
}

TEST(Http, ConcurrentCallsFromSeveralThreads) {
    FakeCloud cloud;
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                sync::HttpRequest req;
                req.url = cloud.base() + "/n";
                if (sync::http_send(req).success()) ++good;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(good.load(), 80);
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        cert = (tmp.root() / "cert.pem").string();
        key = (tmp.root() / "key.pem").string();
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                          " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                          key + "' -out '" + cert + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        ASSERT_TRUE(server->is_valid());
        cloud = std::make_unique<FakeCloud>(server.get());
    }
    void TearDown() override { cloud.reset(); }
    TempDir tmp;
    std::string cert, key;
    std::unique_ptr<httplib::SSLServer> server;
    std::unique_ptr<FakeCloud> cloud;
};

TEST_F(TlsTest, SelfSignedRefusedWithoutBundleAcceptedWithIt) {
    sync::HttpRequest req;
    req.url = cloud->base("https") + "/v1/invoice_numbers";
    req.timeout_ms = 5000;
    sync::HttpResponse refused = sync::http_send(req);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(cloud->requests().empty());

    req.ca_bundle = cert;
    sync::HttpResponse accepted = sync::http_send(req);
    ASSERT_TRUE(accepted.ok) << accepted.error;
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(cloud->requests().size(), 1u);
}

TEST_F(TlsTest, HostNameIsVerified) {
    // The certificate names 127.0.0.1 and localhost only.
    sync::HttpRequest req;
    req.url = "https://127.0.0.2:" + std::to_string(cloud->port()) + "/";
    req.ca_bundle = cert;
    req.timeout_ms = 3000;
    EXPECT_FALSE(sync::http_send(req).ok);
}

TEST_F(TlsTest, ClientUsesBundleFromDeployment) {
    ::setenv("VELMORA_CA_BUNDLE", cert.c_str(), 1);
    ::setenv("VELMORA_API_BASE", cloud->base("https").c_str(), 1);
    platform::reload_deployment();
    const auto& d = platform::deployment();
    sync::StaticCredentials creds;
    sync::ApiClient client({d.api_base, d.vpic_api_base, d.ca_bundle}, creds);
    EXPECT_TRUE(client.api_invoice_numbers().ok);
    ::unsetenv("VELMORA_CA_BUNDLE");
    ::unsetenv("VELMORA_API_BASE");
    platform::reload_deployment();
}

}  // namespace
