/*
 * Decides which peers may name the client they forward for, and reads that client's address from
 * the header. Addresses are compared in one 16-byte form, so an IPv4 address equals its ::ffff:
 * spelling. forwarded_client does not look at the peer, so trusts has to be asked first.
 */
#include "cloud/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::cloud {

namespace {

std::string_view strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_loopback(const std::array<unsigned char, 16>& a) {
    static constexpr std::array<unsigned char, 16> v6{0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) &&
                        a[10] == 0xff && a[11] == 0xff;
    return a == v6 || (mapped && a[12] == 127);
}

}  // namespace

std::optional<std::array<unsigned char, 16>> parse_ip(std::string_view text) {
    if (text.empty() || text.size() > 45) return std::nullopt;
    // inet_pton needs a terminating null, which a string_view does not promise.
    const std::string s(text);
    std::array<unsigned char, 16> out{};
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        out[10] = 0xff;
        out[11] = 0xff;
        std::copy_n(reinterpret_cast<const unsigned char*>(&v4), 4, out.begin() + 12);
        return out;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::copy_n(reinterpret_cast<const unsigned char*>(&v6), 16, out.begin());
        return out;
    }
    return std::nullopt;
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& addresses) {
    for (const std::string& a : addresses) {
        auto ip = parse_ip(a);
        if (!ip) throw std::invalid_argument("not an IP address: " + a);
        addresses_.push_back(*ip);
    }
}

bool TrustedProxies::trusts(std::string_view peer) const {
    auto ip = parse_ip(peer);
    if (!ip) return false;
    // A configured list replaces this default, so loopback must then be listed itself.
    if (addresses_.empty()) return is_loopback(*ip);
    return std::find(addresses_.begin(), addresses_.end(), *ip) != addresses_.end();
}

std::optional<std::string> forwarded_client(std::string_view header) {
    const std::size_t comma = header.rfind(',');
    std::string_view last = strip(comma == std::string_view::npos ? header : header.substr(comma + 1));
    if (!parse_ip(last)) return std::nullopt;
    return std::string(last);
}

}  // namespace velmora::cloud
