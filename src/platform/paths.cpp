/*
 * Works out the program's folders and files from environment variables, falling back to the home
 * folder or the system's own answer. The plain getters only compose paths; the two ensure
 * functions also create folders. Nothing is cached, so a changed variable shows at the next call.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace velmora::platform {

// Unset and empty look the same to callers, which is why they test only for empty text.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

fs::path home_dir() {
#ifdef _WIN32
    std::string h = env("USERPROFILE");
#else
    std::string h = env("HOME");
#endif
    if (h.empty()) {
        std::error_code ec;
        // The error_code form does not throw for a file system error; on failure the path is
        // empty.
        return fs::current_path(ec);
    }
    return fs::path(h);
}

// With HOME=/home/u and APPDATA unset, data_dir() becomes /home/u/VelmoraDesktop.
static fs::path base_or_home(const char* var) {
    std::string v = env(var);
    return v.empty() ? home_dir() : fs::path(v);
}

fs::path data_dir() { return base_or_home("APPDATA") / "VelmoraDesktop"; }

fs::path ensure_data_dir() {
    fs::path d = data_dir();
    // An existing folder is no error, but a failed creation throws filesystem_error.
    fs::create_directories(d);
    return d;
}

fs::path db_path() { return data_dir() / "local.db"; }
fs::path creds_path() { return data_dir() / "creds.json"; }
fs::path pid_path() { return data_dir() / "program.pid"; }

fs::path invoice_dir() { return base_or_home("LOCALAPPDATA") / "VelmoraDesktop" / "Invoices"; }

fs::path ensure_invoice_dir() {
    fs::path d = invoice_dir();
    fs::create_directories(d);
    return d;
}

fs::path temp_dir() {
#ifdef _WIN32
    std::string t = env("TEMP");
#else
    std::string t = env("TEMP");
    if (t.empty()) t = env("TMPDIR");
#endif
    // The variable is taken as it stands, without checking that the folder exists.
    if (!t.empty()) return fs::path(t);
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

fs::path executable_path() {
#ifdef _WIN32
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    if (n == 0) return {};
    // The length comes from the call's result, so the unused rest of the buffer stays out of the
    // path.
    return fs::path(std::wstring(buf, n));
#else
    std::error_code ec;
    // On Linux this link names the running executable, whatever the current folder is.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
#endif
}

fs::path executable_dir() {
    fs::path p = executable_path();
    return p.empty() ? fs::path() : p.parent_path();
}

}  // namespace velmora::platform
