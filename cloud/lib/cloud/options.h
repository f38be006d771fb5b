#pragma once
// The command line of velmora-cloud.
#include <functional>
#include <string>
#include <vector>

namespace velmora::cloud {

struct Options {
    int port = 8750;
    std::string db;  // SQLite file
    std::string pg;  // PostgreSQL connection URI (or key=value pairs)
    std::string bind = "127.0.0.1";
    int max_events = 0;  // 0: no limit
    bool seed_demo = false;
    bool quiet = false;
    // Calls come through a reverse proxy that appends the client's address
    // to X-Forwarded-For.
    bool behind_proxy = false;
    // Only calls from these addresses may name the client (--trusted-proxy);
    // empty: the loopback addresses.
    std::vector<std::string> trusted_proxies;
    std::string master_user;
    std::string master_password;
    std::string master_company = "Master";
};

struct ParsedOptions {
    Options options;
    bool help = false;
    std::string error;  // empty when the command line is usable
};

// Reads the arguments (without the program name) and, for what they leave
// open, the environment through `getenv` (VELMORA_CLOUD_MASTER_USER,
// VELMORA_CLOUD_MASTER_PASSWORD, and VELMORA_CLOUD_PG when neither --db nor
// --pg is given). --master-password-file wins over the
// environment; the file's trailing line break is not part of the password.
ParsedOptions parse_options(const std::vector<std::string>& args,
                            const std::function<const char*(const char*)>& getenv);

std::string usage_text();

// The demo shop account that --seed-demo creates when it is missing.
inline constexpr const char* kDemoUser = "demo";
inline constexpr const char* kDemoPassword = "demo1234";
inline constexpr const char* kDemoCompany = "Demo Smog Station";

}  // namespace velmora::cloud
