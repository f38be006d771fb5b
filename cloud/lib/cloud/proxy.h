#pragma once
// Behind a reverse proxy the connection's peer is the proxy, and the
// client's address is what the proxy appended to X-Forwarded-For. Only the
// proxy's own connections may say so: anyone else could write any address
// into that header and escape the count of failed sign-ins.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cloud {

// An IPv4 or IPv6 address in numeric form, as the 16 bytes of its IPv6 form
// (IPv4 addresses mapped); nullopt for anything else.
std::optional<std::array<unsigned char, 16>> parse_ip(std::string_view text);

// The proxies whose X-Forwarded-For is believed.
class TrustedProxies {
  public:
    // Each a numeric address; none: the loopback addresses (127.0.0.0/8 and
    // ::1), where a proxy on the same host connects from. Throws
    // std::invalid_argument for one that is not an address.
    explicit TrustedProxies(const std::vector<std::string>& addresses = {});
    bool trusts(std::string_view peer) const;

  private:
    std::vector<std::array<unsigned char, 16>> addresses_;
};

// The last entry of an X-Forwarded-For value (the one the proxy appended)
// when it is an address; nullopt otherwise.
std::optional<std::string> forwarded_client(std::string_view header);

}  // namespace velmora::cloud
