/*
 * Reduces the results of an invoice's lines to one document result and stores it for a pulled
 * invoice. The stored value is read first, then the lines, and the row is written only when the
 * two differ.
 */
#include "store/test_result.h"

#include "store/records.h"

namespace velmora::store {

std::string result_of_lines(const std::vector<std::string>& line_results) {
    bool any = false;
    for (const auto& raw : line_results) {
        const std::string r = to_upper(trim(raw));
        if (r.empty()) continue;
        // One failure decides, so later lines are not read: "pass", " retest " gives FAIL.
        if (r == "FAIL" || r == "RETEST") return "FAIL";
        any = true;
    }
    return any ? "PASS" : "";
}

void settle_pulled_result(Db& db, const std::string& invoice_id) {
    std::string stored;
    {
        auto q = db.cached(
            "SELECT test_result FROM invoices"
            " WHERE invoice_id = ? AND from_mobile = 1 AND is_estimate = 0");
        q->bindNoCopy(1, invoice_id);
        if (!q->executeStep()) return;
        stored = q->getColumn(0).getString();
    }
    std::vector<std::string> results;
    {
        auto q = db.cached("SELECT result FROM invoice_lines WHERE invoice_id = ?");
        q->bindNoCopy(1, invoice_id);
        while (q->executeStep()) results.push_back(q->getColumn(0).getString());
    }
    // No lines, or only blank ones, give an empty result, which replaces a stored "PASS".
    const std::string result = result_of_lines(results);
    if (result == stored) return;
    auto up = db.cached("UPDATE invoices SET test_result = ? WHERE invoice_id = ?");
    up->bindNoCopy(1, result);
    up->bindNoCopy(2, invoice_id);
    up->exec();
}

}  // namespace velmora::store
