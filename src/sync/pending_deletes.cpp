#include "sync/pending_deletes.h"

#include "store/sync_queue.h"
#include "sync/log.h"

namespace velmora::sync {

int send_pending_deletes(store::Db& db, const ApiClient& client) {
    int ended = 0;
    for (const store::PendingDelete& p : store::list_pending_deletes(db)) {
        const bool invoice = p.kind == store::kDeleteInvoice;
        if (!invoice && p.kind != store::kDeleteCustomer) continue;
        const CallResult r = invoice ? client.api_delete_invoice(p.record_id)
                                     : client.api_delete_customer(p.record_id);
        // 404: the service no longer holds it, which is what was asked.
        if (r.ok || r.status == 404) {
            store::remove_pending_delete(db, p.kind, p.record_id);
            log_line("[Sync] Delete confirmed: " + p.kind + " " + p.record_id);
            ++ended;
            continue;
        }
        const std::string e = r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error;
        store::note_pending_delete_failure(db, p.kind, p.record_id, e);
        log_line("[Sync] Delete still pending: " + p.kind + " " + p.record_id + ": " + e);
        // No answer at all: the rest would wait out the same time-out.
        if (r.status == 0) break;
    }
    return ended;
}

}  // namespace velmora::sync
