/*
 * Formats a SyncHealth value for the header, reading nothing but its argument and the clock.
 */
#include "shell/sync_health.h"

#include <QDateTime>
#include <QStringList>

namespace velmora::shell {

namespace {
QDateTime local(sync::SyncHealth::Time t) {
    // Time must count from the Unix epoch, as fromMSecsSinceEpoch does; fractions of a millisecond
    // are cut off.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count());
}

// Today's times alone; an older one with its date, so "14:02" is never
// yesterday's.
QString when(const std::optional<sync::SyncHealth::Time>& t) {
    if (!t) return QStringLiteral("not since the program started");
    const QDateTime d = local(*t);
    // Compares calendar days, not age: a pull at 23:59:58 gets its date two minutes later.
    if (d.date() == QDate::currentDate()) return d.toString(QStringLiteral("HH:mm:ss"));
    return d.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
}  // namespace

// 3 waiting and pulls failing since 14:02 give "3 changes waiting · offline since 14:02".
QString sync_health_text(const sync::SyncHealth& h) {
    QStringList parts;
    if (h.waiting > 0) parts << QStringLiteral("%1 changes waiting").arg(h.waiting);
    if (h.pulls_failing_since)
        parts << QStringLiteral("offline since ") +
                     local(*h.pulls_failing_since).toString(QStringLiteral("HH:mm"));
    return parts.join(QStringLiteral(" · "));
}

QString sync_health_tooltip(const sync::SyncHealth& h) {
    return QStringLiteral("Last successful push: ") + when(h.last_push) +
           QStringLiteral("\nLast successful pull: ") + when(h.last_pull);
}

}  // namespace velmora::shell
