#include "sync/device_id.h"

#include "platform/deployment.h"
#include "platform/device_id.h"

namespace velmora::sync {

std::string device_id(store::Db& db) {
    std::string stored = store::stored_device_id(db);
    if (!stored.empty()) return stored;
    // A deployed id stands in for the adapter's address; a wipe's stored id
    // still wins over it.
    const std::string& deployed = platform::deployment().device_id;
    if (!deployed.empty()) return deployed;
    if (auto hw = platform::hardware_device_id()) return *hw;
    // No adapter address: draw once and keep it, so this computer's own
    // events are not handed back to it after the next start.
    return store::renew_device_id(db);
}

}  // namespace velmora::sync
