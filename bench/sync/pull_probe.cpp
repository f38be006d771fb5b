// Started by the pull memory benchmark in a process of its own: signs in to a
// running stand-in service, pulls everything from zero into a new desktop
// database through the sync engine and prints its resident memory before the
// pull and its peak during it (kB), the time the pull took and the lines stored.
//   sync_pull_probe BASE_URL USER PASSWORD DATA_DIR
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "store/db.h"
#include "sync/client.h"
#include "sync/credentials.h"
#include "sync/engine.h"
#include "sync/log.h"

using namespace velmora;

namespace {

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: sync_pull_probe BASE_URL USER PASSWORD DATA_DIR\n";
        return 2;
    }
    sync::set_log_stdout(false);
    const std::filesystem::path dir = argv[4];
    std::filesystem::create_directories(dir);
    store::init_db(dir / "local.db");
    store::migrate_db(dir / "local.db");

    sync::StaticCredentials creds;
    sync::ApiConfig api;
    api.api_base = argv[1];
    const sync::LoginResult login = sync::ApiClient(api, creds).api_login(argv[2], argv[3]);
    if (!login.ok) {
        std::cerr << "sign-in failed: " << login.error << "\n";
        return 1;
    }
    creds.set({login.token, login.company_id, login.company_name, argv[2], argv[3]});

    sync::EngineConfig cfg;
    cfg.db_path = dir / "local.db";
    cfg.api = api;
    cfg.device_id = [](store::Db&) { return std::string("DESKTOP-PROBE"); };
    cfg.credentials = &creds;
    sync::SyncEngine engine(cfg);

    const long idle_kb = status_kb("VmRSS");
    // Peak from here on (resets VmHWM to the current size where the kernel allows it).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    if (!engine.force_pull_from_zero(&error)) {
        std::cerr << "pull failed: " << error << "\n";
        return 1;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long peak_kb = status_kb("VmHWM");
    auto db = store::get_db(cfg.db_path);
    const long long lines = db->execAndGet("SELECT COUNT(*) FROM invoice_lines").getInt64();
    std::printf("idle_kb %ld peak_kb %ld seconds %.3f lines %lld\n", idle_kb, peak_kb, secs, lines);
    return 0;
}
