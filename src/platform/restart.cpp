#include "platform/restart.h"

#include <QCoreApplication>
#include <QProcess>

namespace velmora::platform {

namespace {
RestartHook& hook() {
    static RestartHook h;
    return h;
}
}  // namespace

void set_restart_hook(RestartHook h) { hook() = std::move(h); }

bool restart_program() {
    const QString program = QCoreApplication::applicationFilePath();
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (hook()) return hook()(program, args);
    // Detached: the new process outlives this one, which ends with its window.
    return QProcess::startDetached(program, args);
}

}  // namespace velmora::platform
