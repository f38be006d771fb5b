// Request bodies the service reads: a push, and the master calls that take a
// body. Whatever arrives is stored whole or refused with an ApiError; the
// company's pull afterwards is always valid JSON.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cloud/service.h"

using namespace velmora::cloud;

namespace {

Service& service() {
    static std::unique_ptr<Service> s = [] {
        const auto dir = std::filesystem::temp_directory_path() /
                         ("velmora-fuzz-cloud-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ServiceConfig c;
        c.db_path = (dir / "cloud.db").string();
        c.master_user = "master";
        c.master_password = "master-pass";
        c.pbkdf2_iterations = 1;
        c.db_connections = 2;
        auto svc = std::make_unique<Service>(c);
        svc->create_company("shop", "shop-pass", "Shop");
        return svc;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Service& s = service();
    json body = json::parse(data, data + size, nullptr, false);
    if (body.is_discarded()) return 0;
    const Credentials shop{"", "shop", "shop-pass", "127.0.0.1"};
    const Credentials master{"", "master", "master-pass", "127.0.0.1"};
    try {
        s.push(shop, body);
    } catch (const ApiError&) {
    }
    try {
        s.master_create_account(master, body);
    } catch (const ApiError&) {
    }
    try {
        s.master_notes(master, "shop", body);
    } catch (const ApiError&) {
    }
    if (json::parse(s.pull(shop, "fuzz-device", 0), nullptr, false).is_discarded()) std::abort();
    return 0;
}
