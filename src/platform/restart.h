#pragma once
// Starting the program again as a new process (logout).
#include <QString>
#include <QStringList>
#include <functional>

namespace velmora::platform {

// Starts a detached copy of the running executable with the same
// command-line arguments. True when the new process was started.
bool restart_program();

// Tests catch the request instead of starting a process: the hook gets the
// executable and the arguments. nullptr restores the real start.
using RestartHook = std::function<bool(const QString& program, const QStringList& arguments)>;
void set_restart_hook(RestartHook hook);

}  // namespace velmora::platform
