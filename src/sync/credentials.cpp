#include "sync/credentials.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/json_read.h"
#include "sync/log.h"

namespace velmora::sync {
namespace {

using Json = nlohmann::ordered_json;

// A member of the wrong type counts as missing: a number or an object is
// never a token or a name.
std::string text_member(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// Earlier versions may have stored the company id as the service sent it,
// a whole number: still the company's id, and it must not be lost, or an
// account switch would go unnoticed.
std::string company_id_member(const Json& j) {
    auto it = j.find("company_id");
    if (it != j.end() && (it->is_number_integer() || it->is_number_unsigned())) return it->dump();
    return text_member(j, "company_id");
}

}  // namespace

Credentials StaticCredentials::current() const {
    std::lock_guard<std::mutex> g(mu_);
    return c_;
}

void StaticCredentials::set(Credentials c) {
    std::lock_guard<std::mutex> g(mu_);
    c_ = std::move(c);
}

Credentials read_creds_file(const std::filesystem::path& file) {
    Credentials c;
    // Four short texts: a file far larger than that is damaged, and is not
    // read at all (it would keep the program from starting for minutes).
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxCredsFileBytes) return c;
    std::ifstream in(file, std::ios::binary);
    if (!in) return c;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    if (text.size() > kMaxCredsFileBytes) return c;
    Json j = platform::parse_json_bounded(text);
    if (j.is_discarded() || !j.is_object()) return c;
    c.token = text_member(j, "token");
    c.company_id = company_id_member(j);
    c.company_name = text_member(j, "company_name");
    c.username = text_member(j, "username");
    c.password = text_member(j, "password");
    return c;
}

CredentialStore::CredentialStore(std::filesystem::path file, platform::SecretStore& secrets)
    : file_(std::move(file)), secrets_(secrets) {}

void CredentialStore::load() {
    Credentials c = read_creds_file(file_);
    if (!c.username.empty()) {
        if (auto pw = secrets_.read(c.username); pw && !pw->empty()) c.password = *pw;
    }
    std::lock_guard<std::mutex> g(mu_);
    c_ = std::move(c);
}

Credentials CredentialStore::current() const {
    std::lock_guard<std::mutex> g(mu_);
    return c_;
}

bool CredentialStore::write_file(const Credentials& c) {
    Json j = Json::object();
    if (!c.token.empty() || !c.username.empty() || !c.company_name.empty()) {
        j["token"] = c.token;
        j["company_id"] = c.company_id;
        j["company_name"] = c.company_name;
        j["username"] = c.username;
    } else if (!c.company_id.empty()) {
        j["company_id"] = c.company_id;
    }
    // The password never goes into the file.
    const std::string text = j.dump(2);
    std::error_code ec;
    if (!file_.parent_path().empty()) std::filesystem::create_directories(file_.parent_path(), ec);
    std::filesystem::path tmp = file_;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        out.flush();
        if (!out) {
            out.close();
            std::filesystem::remove(tmp, ec);
            return false;
        }
    }
    std::filesystem::rename(tmp, file_, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

bool CredentialStore::save(const Credentials& c) {
    Credentials old = current();
    if (!write_file(c)) return false;
    if (!old.username.empty() && old.username != c.username) secrets_.remove(old.username);
    if (!c.username.empty()) {
        bool stored = c.password.empty() ? secrets_.remove(c.username)
                                         : secrets_.write(c.username, c.password);
        if (!stored)
            log_line("[Sync] credential store unavailable; password kept for this session only");
    }
    std::lock_guard<std::mutex> g(mu_);
    c_ = c;
    return true;
}

bool CredentialStore::sign_out() {
    Credentials old = current();
    Credentials kept;
    kept.company_id = old.company_id;
    if (!write_file(kept)) return false;
    if (!old.username.empty()) secrets_.remove(old.username);
    std::lock_guard<std::mutex> g(mu_);
    c_ = kept;
    return true;
}

bool CredentialStore::clear() {
    Credentials old = current();
    if (!write_file(Credentials{})) return false;
    if (!old.username.empty()) secrets_.remove(old.username);
    std::lock_guard<std::mutex> g(mu_);
    c_ = Credentials{};
    return true;
}

}  // namespace velmora::sync
