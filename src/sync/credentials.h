#pragma once
// The signed-in account: creds.json (token, company id and name, user name)
// with the password in the platform secret store. The file is read and the
// password fetched once at start, on the interface thread; every write goes
// through to both and updates the in-memory copy that all threads read.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/secret_store.h"

namespace velmora::sync {

struct Credentials {
    std::string token;
    std::string company_id;
    std::string company_name;
    std::string username;
    std::string password;
};

// What the cloud client reads at every call.
class CredentialSource {
public:
    virtual ~CredentialSource() = default;
    virtual Credentials current() const = 0;
};

// A fixed set, for tests and one-off calls.
class StaticCredentials final : public CredentialSource {
public:
    explicit StaticCredentials(Credentials c = {}) : c_(std::move(c)) {}
    Credentials current() const override;
    void set(Credentials c);

private:
    mutable std::mutex mu_;
    Credentials c_;
};

class CredentialStore final : public CredentialSource {
public:
    // `secrets` must outlive this object.
    CredentialStore(std::filesystem::path file, platform::SecretStore& secrets);

    // Interface thread: read the file (missing or damaged: empty) and the
    // password from the secret store, else from a `password` field left by an
    // earlier version. Never fails.
    void load();

    // Any thread: the in-memory copy.
    Credentials current() const override;

    // Interface thread. Writes creds.json whole (atomic replace, no password)
    // and files the password under the user name; an empty password removes
    // it. Returns false (and leaves the copy unchanged) when the file cannot
    // be written.
    bool save(const Credentials& c);
    // Sign Out: keep only the company id, remove the password.
    bool sign_out();
    // Logout: empty file, password removed.
    bool clear();

    const std::filesystem::path& file() const { return file_; }

private:
    bool write_file(const Credentials& c);

    std::filesystem::path file_;
    platform::SecretStore& secrets_;
    mutable std::mutex mu_;
    Credentials c_;
};

// A credentials file above this size counts as damaged.
inline constexpr std::uintmax_t kMaxCredsFileBytes = 1024 * 1024;

// Read creds.json alone (no secret store): token, company, user name and a
// legacy `password` field. A missing or damaged file (not JSON, too deep,
// too large, not an object) gives empty credentials; a member of the wrong
// type counts as missing.
Credentials read_creds_file(const std::filesystem::path& file);

}  // namespace velmora::sync
