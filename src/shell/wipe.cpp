#include "shell/wipe.h"

#include <exception>

namespace velmora::shell {

bool account_switch_wipe(store::Db& db, std::string* error) {
    try {
        store::WriteGroup group(db);
        // Children before parents: the references are enforced.
        for (const char* table : {"invoice_lines", "invoices", "vehicles", "customers", "outbox"}) {
            db.exec(std::string("DELETE FROM ") + table);
        }
        store::set_last_seq(db, 0);
        // The new company must not see this computer's old pushes filtered
        // out of its pulls under the same device name.
        store::renew_device_id(db);
        group.commit();
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace velmora::shell
