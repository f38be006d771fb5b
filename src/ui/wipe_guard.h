#pragma once
// Before a local wipe that empties the outbox: queued changes get one push,
// and the user decides when some still could not be sent.
#include <QString>
#include <cstdint>

#include "store/db.h"

class QWidget;

namespace velmora::sync {
class SyncEngine;
}

namespace velmora::ui {

// Events still queued in the outbox (0 when it cannot be read).
std::int64_t unsent_event_count(store::Db& db);

// One push through `engine` (none: no push), then, when events remain, the
// yes/no question `title` (default No). True when the wipe may go on.
bool push_before_wipe(QWidget* parent, sync::SyncEngine* engine, store::Db& db, const QString& title);

// The question's text for `unsent` events.
QString unsent_question(std::int64_t unsent);

}  // namespace velmora::ui
