#pragma once
// The user's password lives in the platform's protected credential store,
// filed under the user name. The keychain implementation must only be used on
// the interface thread: its D-Bus calls hang when made from a plain thread.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::platform {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored secret, nullopt when none is filed under `account` (or the
    // store cannot be reached).
    virtual std::optional<std::string> read(const std::string& account) = 0;
    // True when the store took the secret.
    virtual bool write(const std::string& account, const std::string& secret) = 0;
    // True when nothing is filed under `account` afterwards.
    virtual bool remove(const std::string& account) = 0;
};

// QtKeychain over the platform store (Secret Service, Windows credential
// manager). Needs a Q(Core|Gui)Application; call on the interface thread.
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(std::string service = "VelmoraDesktop");
    std::optional<std::string> read(const std::string& account) override;
    bool write(const std::string& account, const std::string& secret) override;
    bool remove(const std::string& account) override;
    // Text of the last failure, for diagnostics (never holds the secret).
    std::string last_error() const;

private:
    std::string service_;
    mutable std::mutex mu_;
    std::string last_error_;
};

// Keeps secrets in memory; for tests and for running without a platform store.
class MemorySecretStore final : public SecretStore {
public:
    std::optional<std::string> read(const std::string& account) override;
    bool write(const std::string& account, const std::string& secret) override;
    bool remove(const std::string& account) override;

private:
    std::mutex mu_;
    std::map<std::string, std::string> items_;
};

}  // namespace velmora::platform
