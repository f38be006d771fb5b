// The HTTP wrapper: loopback rule, time-out, TLS verification with a CA file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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
    // The last two URLs show that the scheme matters on its own: ftp is refused even with a
    // loopback host, and file has no host at all. A status of 0 with a filled error is how a call
    // without any HTTP response shows itself.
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
    // The message has to mention https, so whoever reads it learns what the URL needs.
    EXPECT_NE(sync::http_send(req).error.find("https"), std::string::npos);
}

TEST(Http, MethodQueryHeadersAndBodyReachTheServer) {
    FakeCloud cloud;
    sync::HttpRequest req;
    req.method = "POST";
    req.url = cloud.base() + "/echo";
    req.headers = {{"X-One", "1"}};
    // The space and the ampersand make encoding matter. Sent raw, the ampersand in c&d would end
    // the value at c and start a new parameter; reading back the full c&d under the key "a b"
    // proves the round trip.
    req.query = {{"a b", "c&d"}, {"n", "5"}};
    req.body = R"({"k":1})";
    sync::HttpResponse r = sync::http_send(req);
    // This stops the test on failure, because at(0) below throws when no request was recorded.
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
    // The handler answers after 800 ms while the client waits 150 ms, a gap wide enough that a
    // slow machine does not change the outcome.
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
    // The threads share this counter, so it is atomic. With 8 threads making 10 calls each, a
    // single failed call leaves it below 80.
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                sync::HttpRequest req;
                req.url = cloud.base() + "/n";
                if (sync::http_send(req).success()) ++good;
            }
        });
    // Joining comes before the count is read, and before cloud and good, which the threads hold by
    // reference, go out of scope.
    for (auto& t : ts) t.join();
    EXPECT_EQ(good.load(), 80);
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        cert = (tmp.root() / "cert.pem").string();
        key = (tmp.root() / "key.pem").string();
        // The certificate signs itself, so the same file can later serve as the CA bundle. It
        // names both the IP address and localhost, and -nodes leaves the key without a passphrase
        // so the server can load it unattended. The openssl command must be on the path, or the
        // assertion below ends the setup.
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                          " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                          key + "' -out '" + cert + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        ASSERT_TRUE(server->is_valid());
        cloud = std::make_unique<FakeCloud>(server.get());
    }
    // The cloud was given a raw pointer to server, so it goes first, while the server still
    // exists.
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
    // A refused handshake ends before any HTTP request is sent, so nothing is recorded. The count
    // of 1 further down therefore belongs to the accepted call alone.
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
    // Passing the certificate as the bundle rules out an unknown issuer as the reason for the
    // failure.
    req.ca_bundle = cert;
    req.timeout_ms = 3000;
    EXPECT_FALSE(sync::http_send(req).ok);
}

// Private certificate authorities made for the test, each with a server
// certificate for 127.0.0.1 and localhost that it signed.
class PrivateCa {
public:
    // Runs three openssl steps: make a self-signed authority, make a server key with a signing
    // request, then sign that request with the authority. The && links stop at the first failure,
    // which ok() reports instead of an exception. Each name gets its own directory, so authorities
    // under one root do not overwrite each other.
    PrivateCa(const std::filesystem::path& dir, const std::string& name) : dir_(dir / name) {
        std::filesystem::create_directories(dir_);
        // The opening quote is closed at each use after the file name: with dir_ as /tmp/t/system,
        // d + "ca.key'" gives '/tmp/t/system/ca.key'.
        const std::string d = "'" + dir_.string() + "/";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        {
            // The inner block closes the stream, so the text is on disk before openssl reads it.
            std::ofstream ext(dir_ / "leaf.ext");
            ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        }
        const std::string cmd =
            "openssl req -x509" + key + " -days 1 -subj /CN=" + name +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
            " -keyout " + d + "ca.key' -out " + d + "ca.pem' &&"
            " openssl req" + key + " -subj /CN=localhost -keyout " + d + "leaf.key' -out " + d +
            "leaf.csr' && openssl x509 -req -days 1 -in " + d + "leaf.csr' -CA " + d +
            "ca.pem' -CAkey " + d + "ca.key' -CAcreateserial -extfile " + d + "leaf.ext' -out " + d +
            "leaf.pem'";
        ok_ = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
    }
    bool ok() const { return ok_; }
    std::string ca() const { return (dir_ / "ca.pem").string(); }
    std::string cert() const { return (dir_ / "leaf.pem").string(); }
    std::string key() const { return (dir_ / "leaf.key").string(); }

private:
    std::filesystem::path dir_;
    bool ok_ = false;
};

// A TLS stand-in service whose certificate `ca` signed.
struct TlsServer {
    explicit TlsServer(const PrivateCa& ca)
        : server(ca.cert().c_str(), ca.key().c_str()), cloud(&server) {}
    std::string base() const { return cloud.base("https"); }
    bool reachable(const std::string& bundle) const {
        sync::HttpRequest req;
        req.url = base() + "/v1/invoice_numbers";
        req.timeout_ms = 5000;
        req.ca_bundle = bundle;
        return sync::http_send(req).success();
    }
    // Must stay declared before cloud, which takes its address: members are built in this order
    // and destroyed in reverse.
    httplib::SSLServer server;
    FakeCloud cloud;
};

// Reads in binary so the bytes compare exactly; a file that cannot be opened gives an empty
// string.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CaSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* ca : {&system_ca, &deployed_ca, &unknown_ca}) ASSERT_TRUE(ca->ok());
    }
    // Environment variables belong to the whole process, so they are cleared for later tests. The
    // reload comes last, so that it runs against the cleared environment.
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        for (const char* k : {"VELMORA_CA_BUNDLE", "VELMORA_API_BASE", "VELMORA_VPIC_API_BASE",
                              "VELMORA_ZIP_API_BASE"})
            ::unsetenv(k);
        platform::reload_deployment();
    }
    // Declared first because the authorities below write into its directory as they are
    // constructed.
    TempDir tmp;
    PrivateCa system_ca{tmp.root(), "system"};
    PrivateCa deployed_ca{tmp.root(), "deployed"};
    PrivateCa unknown_ca{tmp.root(), "unknown"};
};

TEST_F(CaSetTest, DeployedBundleIsTrustedBesidesTheSystemStore) {
    // OpenSSL's own variable names the system store for this test.
    ::setenv("SSL_CERT_FILE", system_ca.ca().c_str(), 1);
    EXPECT_EQ(sync::system_ca_file(), system_ca.ca());
    TlsServer public_site(system_ca), private_site(deployed_ca), stranger(unknown_ca);

    EXPECT_TRUE(public_site.reachable(""));
    // An empty bundle leaves only the system store, which here holds just system_ca.
    EXPECT_FALSE(private_site.reachable(""));
    // With the deployed bundle both are trusted, and nothing else is.
    EXPECT_TRUE(public_site.reachable(deployed_ca.ca()));
    EXPECT_TRUE(private_site.reachable(deployed_ca.ca()));
    EXPECT_FALSE(stranger.reachable(deployed_ca.ca()));
    EXPECT_TRUE(stranger.cloud.requests().empty());
}

TEST_F(CaSetTest, TrustedSetIsTheMachinesStoreThenTheBundle) {
    ::unsetenv("SSL_CERT_FILE");
    const std::string sys = sync::system_ca_file();
    ASSERT_FALSE(sys.empty()) << "no system CA store found";
    std::string pem, error;
    ASSERT_TRUE(sync::trusted_ca_pem(deployed_ca.ca(), pem, error)) << error;
    const std::string sys_text = file_text(sys), bundle_text = file_text(deployed_ca.ca());
    // An empty text would match any prefix, so the comparison below means something only if the
    // store was really read.
    ASSERT_GT(sys_text.size(), 1000u);
    EXPECT_EQ(pem.compare(0, sys_text.size(), sys_text), 0) << "system store first";
    // The search starts where the system text ends, so a match inside the store itself cannot pass
    // for the appended bundle.
    EXPECT_NE(pem.find(bundle_text, sys_text.size()), std::string::npos) << "then the bundle";

    // A deployed bundle that cannot be read fails every call clearly, before sending.
    const std::string missing = (tmp.root() / "missing.pem").string();
    EXPECT_FALSE(sync::trusted_ca_pem(missing, pem, error));
    EXPECT_NE(error.find(missing), std::string::npos);
    TlsServer site(deployed_ca);
    sync::HttpRequest req;
    req.url = site.base() + "/";
    req.ca_bundle = missing;
    sync::HttpResponse r = sync::http_send(req);
    EXPECT_FALSE(r.ok);
    // Finding the path in the error shows that the unreadable bundle caused the failure, not a
    // rejected certificate.
    EXPECT_NE(r.error.find(missing), std::string::npos);
    EXPECT_TRUE(site.cloud.requests().empty());
}

TEST_F(CaSetTest, ServiceVinAndZipCallsAllTakeTheDeployedSettings) {
    TlsServer site(deployed_ca);
    // One server plays all three services and picks its answer by path; rfind with position 0
    // tests for a prefix, since the decode path continues after it.
    site.cloud.set_handler([](const Recorded& r, httplib::Response& res) {
        if (r.path.rfind("/api/vehicles/DecodeVin/", 0) == 0)
            res.set_content(R"({"Results":[{"Variable":"Make","Value":"HONDA"}]})", "application/json");
        else if (r.path == "/us/93001")
            res.set_content(R"({"places":[{"place name":"Ventura","state abbreviation":"CA"}]})",
                            "application/json");
        else
            res.set_content(R"({"numbers":{}})", "application/json");
    });
    for (const char* k : {"VELMORA_API_BASE", "VELMORA_VPIC_API_BASE", "VELMORA_ZIP_API_BASE"})
        ::setenv(k, site.base().c_str(), 1);
    sync::StaticCredentials creds;
    struct Case {
        const char* bundle;
        bool trusted;
    } cases[] = {{"", false}, {"deployed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        if (c.trusted)
            ::setenv("VELMORA_CA_BUNDLE", deployed_ca.ca().c_str(), 1);
        else
            ::unsetenv("VELMORA_CA_BUNDLE");
        // The reload must follow the environment change and precede deployed_api_config(), so each
        // round builds its client from that round's settings.
        platform::reload_deployment();
        sync::ApiClient client(sync::deployed_api_config(), creds);
        EXPECT_EQ(client.api_invoice_numbers().ok, c.trusted);
        EXPECT_EQ(client.api_decode_vin("1HGCM82633A004352").make, c.trusted ? "HONDA" : "");
        const auto zip = client.api_zip_city_state("93001");
        EXPECT_EQ(zip.has_value(), c.trusted);
        if (zip) {
            // The server sent "Ventura", so this also checks that the city comes back in upper
            // case.
            EXPECT_EQ(zip->city, "VENTURA");
        }
    }
    // Three calls in the trusted round plus none from the untrusted one make 3.
    EXPECT_EQ(site.cloud.requests().size(), 3u);  // the untrusted round sent nothing
}

}  // namespace
