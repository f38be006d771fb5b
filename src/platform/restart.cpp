#include "platform/restart.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSaveFile>

#include "platform/paths.h"

namespace velmora::platform {

namespace {
RestartHook& hook() {
    static RestartHook h;
    return h;
}
}  // namespace

void set_restart_hook(RestartHook h) { hook() = std::move(h); }

bool write_pid_file(const std::filesystem::path& file, long long pid) {
    QSaveFile f(QString::fromStdString(file.string()));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    f.write(QByteArray::number(pid) + '\n');
    return f.commit();
}

void write_own_pid_file() { write_pid_file(pid_path(), QCoreApplication::applicationPid()); }

bool restart_program() {
    const QString program = QCoreApplication::applicationFilePath();
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (hook()) return hook()(program, args);
    // Detached: the new process outlives this one, which ends with its window.
    qint64 pid = 0;
    if (!QProcess::startDetached(program, args, QString(), &pid)) return false;
    // Here already: this process may end before the new one has started.
    write_pid_file(pid_path(), pid);
    return true;
}

}  // namespace velmora::platform
