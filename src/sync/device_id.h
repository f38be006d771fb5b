#pragma once
// The name this computer gives itself in every push and in the pull path:
// the id a wipe stored, else the deployed one, else the adapter's address.
#include <string>

#include "store/db.h"

namespace velmora::sync {

// The id stored by the last wipe (or an earlier fallback) if any, else the
// deployed id (VELMORA_DEVICE_ID), else the hardware id, else a random
// fallback that is stored and reused from then on.
std::string device_id(store::Db& db);

}  // namespace velmora::sync
