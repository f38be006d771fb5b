#pragma once
// Where the program keeps its files. Plain C++ (no Qt) so the store can use it.
#include <filesystem>
#include <string>

namespace velmora::platform {

// Value of an environment variable, the empty text when unset.
std::string env(const char* name);

// The user's home folder (USERPROFILE on Windows, HOME elsewhere).
std::filesystem::path home_dir();

// VelmoraDesktop under APPDATA (home folder when unset or empty).
std::filesystem::path data_dir();
// data_dir(), created with its parents.
std::filesystem::path ensure_data_dir();
std::filesystem::path db_path();     // data_dir() / "local.db"
std::filesystem::path creds_path();  // data_dir() / "creds.json"
// data_dir() / "program.pid": the id of the program's latest process, so a
// script that started it can tell when the last one (restarts included) ends.
std::filesystem::path pid_path();

// VelmoraDesktop/Invoices under LOCALAPPDATA (home folder when unset or empty).
std::filesystem::path invoice_dir();
std::filesystem::path ensure_invoice_dir();

// TEMP (TMPDIR elsewhere), else the system's temporary folder.
std::filesystem::path temp_dir();

// Folder holding the running executable (empty when it cannot be told).
std::filesystem::path executable_dir();
std::filesystem::path executable_path();

}  // namespace velmora::platform
