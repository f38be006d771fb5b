#pragma once
// Starting the program again as a new process (logout).
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>

namespace velmora::platform {

// Starts a detached copy of the running executable with the same
// command-line arguments and writes its id to pid_path() at once, before
// this process ends (the new one writes it again when it starts). True when
// the new process was started.
bool restart_program();

// Writes a process id to `file` (replacing it whole); false on failure.
bool write_pid_file(const std::filesystem::path& file, long long pid);
// This process's id into pid_path(); a failure only loses the hint.
void write_own_pid_file();

// Tests catch the request instead of starting a process: the hook gets the
// executable and the arguments. nullptr restores the real start.
using RestartHook = std::function<bool(const QString& program, const QStringList& arguments)>;
void set_restart_hook(RestartHook hook);

}  // namespace velmora::platform
