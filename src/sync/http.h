#pragma once
// Blocking HTTP(S) calls over libcurl. TLS peer and host verification are
// always on; plain http:// is allowed for loopback hosts only. Safe to call
// from several threads at once.
#include <string>
#include <utility>
#include <vector>

namespace velmora::sync {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";  // GET, POST, PUT, DELETE, ...
    std::string url;             // absolute URL without query
    HeaderList headers;          // an empty value: that header is not sent
    HeaderList query;            // appended URL-encoded, in order
    std::string body;            // sent as-is when not empty (or for POST/PUT)
    long timeout_ms = 10000;
    // A deployed CA file (PEM) trusted in addition to the system store;
    // empty: the system store alone. Verification itself is never optional.
    std::string ca_bundle;
};

struct HttpResponse {
    bool ok = false;    // transport succeeded (any status)
    long status = 0;    // HTTP status, 0 when no answer
    std::string body;
    std::string error;  // failure text when !ok
    bool success() const { return ok && status >= 200 && status < 300; }
};

// True for 127.0.0.0/8, ::1 and localhost.
bool is_loopback_host(const std::string& host);

// Refuses (ok=false with a clear error) a non-https URL unless its host is a
// loopback host, before anything is sent.
HttpResponse http_send(const HttpRequest& req);

// The system's CA store as one PEM file, "" when none is found: OpenSSL's
// SSL_CERT_FILE when set, else libcurl's built-in bundle, else the usual
// locations of the Linux distributions and OpenSSL's default.
std::string system_ca_file();

// The CA certificates (PEM text) a call with this deployed bundle trusts:
// the system store's, then the bundle's. False, with `error`, when the
// bundle cannot be read or holds no certificate.
bool trusted_ca_pem(const std::string& ca_bundle, std::string& pem, std::string& error);

// The URL with the query appended, each part percent-encoded.
std::string build_url(const std::string& url, const HeaderList& query);

// `s` as one path segment: everything but letters, digits and "-._~"
// percent-encoded, and "." or ".." wholly encoded so no dot segment results.
std::string encode_path_segment(const std::string& s);

}  // namespace velmora::sync
