#pragma once
// The header's sync health label: what is wrong with sync right now, and
// when the last push and pull worked.
#include <QString>

#include "sync/health.h"

namespace velmora::shell {

// "N changes waiting" and/or "offline since HH:MM" (local time), joined by
// " · "; empty when all is well.
QString sync_health_text(const sync::SyncHealth& h);
// The times of the last successful push and pull.
QString sync_health_tooltip(const sync::SyncHealth& h);

}  // namespace velmora::shell
