/*
 * Empties the outbox through the engine before local data is wiped, then asks the user about
 * whatever is left. The count is read again after each push, so both the loop and the question go
 * by the table.
 */
#include "ui/wipe_guard.h"

#include <exception>

#include "ui/dialogs.h"
#include "sync/engine.h"

namespace velmora::ui {

std::int64_t unsent_event_count(store::Db& db) {
    try {
        return db.execAndGet("SELECT COUNT(*) FROM outbox").getInt64();
    } catch (const std::exception&) {
        return 0;
    }
}

QString unsent_question(std::int64_t unsent) {
    return unsent == 1
               ? QStringLiteral("1 change has not reached the server yet and will be lost.\nContinue anyway?")
               : QStringLiteral("%1 changes have not reached the server yet and will be lost.\nContinue anyway?")
                     .arg(unsent);
}

bool push_before_wipe(QWidget* parent, sync::SyncEngine* engine, store::Db& db, const QString& title) {
    if (engine) {
        // Up to a batch per push: keep going while each push empties some.
        std::int64_t before = unsent_event_count(db);
        // A push that reports success but leaves the count no lower also ends the loop: counts of
        // 250, 150, 150 stop after the second push.
        while (before > 0 && engine->_flush()) {
            const std::int64_t after = unsent_event_count(db);
            if (after >= before) break;
            before = after;
        }
    }
    const std::int64_t unsent = unsent_event_count(db);
    if (unsent == 0) return true;
    return dialogs().ask_yes_no(parent, title, unsent_question(unsent), false);
}

}  // namespace velmora::ui
