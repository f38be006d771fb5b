/*
 * Sends one blocking HTTP request per call through libcurl and decides beforehand which hosts and
 * certificates it will accept. http_send parses the address, turns away anything but https or
 * loopback http, then fills a fresh handle with the query, CA text, headers and body. The CA text
 * comes from trusted_ca_pem, which puts the file found by system_ca_file ahead of the caller's
 * bundle. Failures come back as text in the response. Calls share no handle, only libcurl's
 * one-time start-up.
 */
#include "sync/http.h"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace velmora::sync {
namespace {

// Functions here that may be the first to use libcurl call this; call_once makes threads arriving
// together wait until the start-up is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl hands over the body in pieces, so each one is appended. Returning anything but the full
// byte count would make libcurl abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

struct UrlParts {
    std::string scheme, host;
};

// Parses with libcurl's own URL parser, so the host checked is read the way the sending library
// reads it. Both parts are lower-cased for the plain comparisons in http_send.
bool split_url(const std::string& url, UrlParts& out, std::string& err) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        err = "Invalid URL: " + url;
        return false;
    }
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        out.scheme = lower(part);
        curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        out.host = lower(part);
        curl_free(part);
    }
    if (out.host.empty()) {
        err = "Invalid URL (no host): " + url;
        return false;
    }
    return true;
}

// The error_code overload reports a missing or unreadable path as false instead of throwing. Links
// are followed.
bool is_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

bool read_text(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return static_cast<bool>(in) || in.eof();
}

// libcurl's built-in CA bundle, when it was built with one.
std::string curl_default_ca_file() {
    // The handle is only needed to ask for the built-in path; nothing is transferred. The path is
    // copied into the returned string before the handle goes.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return "";
    char* path = nullptr;
    if (curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &path) != CURLE_OK || !path) return "";
    return path;
}

}  // namespace

std::string system_ca_file() {
    global_init();
    // A variable that names no regular file is passed over, and the search goes on with the next
    // candidate.
    if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && is_file(env))
        return env;
    if (std::string p = curl_default_ca_file(); is_file(p)) return p;
    for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                          "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
        if (is_file(p)) return p;
    }
    if (const char* p = X509_get_default_cert_file(); p && is_file(p)) return p;
    return "";
}

// The bundle is checked before the system store is read, so a failure leaves `pem` empty. Without
// a bundle or a system file the result is true with an empty `pem`, and http_send then sets no CA
// text.
bool trusted_ca_pem(const std::string& ca_bundle, std::string& pem, std::string& error) {
    pem.clear();
    std::string extra;
    if (!ca_bundle.empty()) {
        if (!read_text(ca_bundle, extra) ||
            extra.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
            error = "The CA bundle " + ca_bundle + " cannot be read or holds no certificate";
            return false;
        }
    }
    const std::string sys = system_ca_file();
    // The added newline keeps the last END line of the store from running into the first BEGIN
    // line of the bundle.
    if (!sys.empty() && read_text(sys, pem) && !pem.empty() && pem.back() != '\n') pem += '\n';
    pem += extra;
    return true;
}

// No name is looked up: apart from "localhost" only literal addresses count. Brackets are removed
// first, so "[::1]" is tested as "::1".
bool is_loopback_host(const std::string& raw) {
    std::string host = lower(raw);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host == "localhost") return true;
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

std::string build_url(const std::string& url, const HeaderList& query) {
    if (query.empty()) return url;
    global_init();
    std::string out = url;
    // An address that already has a query is continued: "u?a=1" with b = "x y" becomes
    // "u?a=1&b=x%20y".
    out += url.find('?') == std::string::npos ? '?' : '&';
    bool first = true;
    for (const auto& [k, v] : query) {
        char* ek = curl_easy_escape(nullptr, k.c_str(), static_cast<int>(k.size()));
        char* ev = curl_easy_escape(nullptr, v.c_str(), static_cast<int>(v.size()));
        if (!first) out += '&';
        first = false;
        out += ek ? ek : "";
        out += '=';
        out += ev ? ev : "";
        curl_free(ek);
        curl_free(ev);
    }
    return out;
}

std::string encode_path_segment(const std::string& s) {
    // curl_easy_escape leaves dots alone, so a segment of nothing but dots is encoded by hand:
    // "..." gives "%2E%2E%2E".
    if (!s.empty() && s.find_first_not_of('.') == std::string::npos) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) out += "%2E";
        return out;
    }
    global_init();
    char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

// Each early return leaves `ok` false and `status` 0 with `error` set. Once an answer arrives `ok`
// is true, even for a 404; callers judge the status.
HttpResponse http_send(const HttpRequest& req) {
    global_init();
    HttpResponse res;
    UrlParts parts;
    if (!split_url(req.url, parts, res.error)) return res;
    if (parts.scheme != "https") {
        if (parts.scheme != "http") {
            res.error = "Unsupported URL scheme '" + parts.scheme + "'";
            return res;
        }
        // Plain HTTP would expose the credentials headers on the wire.
        if (!is_loopback_host(parts.host)) {
            res.error = "Refusing plain http:// to non-loopback host '" + parts.host +
                        "': use https://";
            return res;
        }
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) {
        res.error = "curl_easy_init failed";
        return res;
    }
    CURL* c = h.get();
    const std::string full = build_url(req.url, req.query);
    curl_easy_setopt(c, CURLOPT_URL, full.c_str());
    // Keeps libcurl from using signals for time-outs, which matters when several threads send at
    // once.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is handed back as its status. Following it would carry the request to an address
    // that the scheme and host checks above never saw.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // libcurl reads 0 as no limit here, so the smallest time-out passed on is 1 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, req.timeout_ms));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, req.timeout_ms));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // One CA set for every call: the system store, plus the deployed bundle
    // (a private CA must not cost the public look-ups their trust).
    std::string ca_pem;
    if (!trusted_ca_pem(req.ca_bundle, ca_pem, res.error)) return res;
    if (!ca_pem.empty()) {
        curl_blob blob{ca_pem.data(), ca_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Where the system store is not a file (Windows), add it as well.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    // Never pick up a proxy from the environment for these calls' credentials.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

    const std::string method = req.method.empty() ? "GET" : req.method;
    if (method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        // libcurl keeps only the pointer, so `req.body` must stay unchanged until the transfer
        // ends. The explicit size lets the body hold zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }

    curl_slist* hdrs = nullptr;
    // An empty value keeps curl from adding that header of its own (a POST
    // without a body would otherwise say it is form data).
    for (const auto& [k, v] : req.headers)
        hdrs = curl_slist_append(hdrs, (v.empty() ? k + ":" : k + ": " + v).c_str());
    // No "Expect: 100-continue" round trip on larger bodies.
    hdrs = curl_slist_append(hdrs, "Expect:");
    // libcurl does not copy the list either; the guard frees it only after the transfer, on every
    // return path.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hguard(hdrs, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // The buffer starts out empty, so an error without details falls back to the general text
        // of the code.
        res.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        // A transfer that breaks off may have delivered part of the body; it is dropped.
        res.body.clear();
        return res;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    res.ok = true;
    res.status = status;
    return res;
}

}  // namespace velmora::sync
