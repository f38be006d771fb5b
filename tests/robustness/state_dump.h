#pragma once
// A comparable picture of a local database: every row of the data tables as
// text with ids, times and device names masked (they differ from run to run),
// rows sorted, plus the checks that a document always has its lines, a
// charge its document and a saved document its queued events.
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "store/db.h"

namespace velmora::robust {

inline std::string masked(std::string s) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex ts("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+");
    static const std::regex device("DESKTOP-[0-9]+");
    s = std::regex_replace(s, uuid, "<id>");
    s = std::regex_replace(s, ts, "<ts>");
    return std::regex_replace(s, device, "<device>");
}

inline std::string table_dump(store::Db& db, const std::string& table) {
    std::vector<std::string> rows;
    SQLite::Statement q(db, "SELECT * FROM " + table);
    while (q.executeStep()) {
        std::string row;
        for (int i = 0; i < q.getColumnCount(); ++i) {
            // Row numbers of AUTOINCREMENT tables move on with every attempt.
            if (std::string(q.getColumnName(i)) == "id") continue;
            row += std::string(q.getColumnName(i)) + "=" + q.getColumn(i).getString() + "|";
        }
        rows.push_back(masked(row));
    }
    std::sort(rows.begin(), rows.end());
    std::string out = "[" + table + "]\n";
    for (const auto& r : rows) out += r + "\n";
    return out;
}

inline std::string state_dump(store::Db& db) {
    std::string out;
    for (const char* t : {"customers", "vehicles", "invoices", "invoice_lines", "accounts",
                          "account_history", "outbox", "settings", "sync_state"})
        out += table_dump(db, t);
    return out;
}

inline long long scalar(store::Db& db, const std::string& sql) {
    SQLite::Statement q(db, sql);
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
}

struct LinkChecks {
    bool every_document_has_lines = true;
    // Every line has its queued item event (nothing was pushed yet).
    bool lines_queued = false;
};

// Broken links a half-done save would leave; empty when there are none.
inline std::vector<std::string> broken_links(store::Db& db, LinkChecks c = {}) {
    std::vector<std::string> out;
    if (c.every_document_has_lines &&
        scalar(db, "SELECT COUNT(*) FROM invoices i WHERE NOT EXISTS "
                   "(SELECT 1 FROM invoice_lines l WHERE l.invoice_id = i.invoice_id)") > 0)
        out.push_back("a document without lines");
    if (scalar(db, "SELECT COUNT(*) FROM account_history h WHERE h.invoice_id <> '' AND NOT EXISTS "
                   "(SELECT 1 FROM invoices i WHERE i.invoice_id = h.invoice_id)") > 0)
        out.push_back("a charge without its document");
    if (scalar(db, "SELECT COUNT(*) FROM invoices i WHERE i.from_mobile = 0 AND i.synced = 0 AND "
                   "NOT EXISTS (SELECT 1 FROM outbox o WHERE o.entity = 'invoice' AND "
                   "o.payload LIKE '%' || i.invoice_id || '%')") > 0)
        out.push_back("a saved document without its queued event");
    if (c.lines_queued &&
        scalar(db, "SELECT COUNT(*) FROM invoice_lines l WHERE NOT EXISTS (SELECT 1 FROM outbox o "
                   "WHERE o.entity = 'invoice_item' AND o.payload LIKE '%' || l.remote_item_id || '%')") > 0)
        out.push_back("a line without its queued event");
    if (scalar(db, "SELECT COUNT(*) FROM invoice_lines l WHERE NOT EXISTS "
                   "(SELECT 1 FROM invoices i WHERE i.invoice_id = l.invoice_id)") > 0)
        out.push_back("a line without its document");
    return out;
}

}  // namespace velmora::robust
