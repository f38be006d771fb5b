// Invoice numbering: which number a pushed document gets, and the
// company's id -> number map.
#include "cloud/company_txn.h"
#include "cloud/members.h"
#include "cloud/service.h"

namespace velmora::cloud {

using SQLite::Statement;

long long CompanyTxn::number_for(const std::string& invoice_id, long long pushed) {
    Statement& q = prepared(
        "SELECT invoice_number FROM invoice_numbers "
        "WHERE company = ?1 AND invoice_id = ?2");
    q.bind(1, company_);
    q.bind(2, invoice_id);
    if (q.executeStep()) return q.getColumn(0).getInt64();

    // A free number the device already shows is kept, but the counter does
    // not move for it: numbers handed out here go on from where they were
    // and step over those already held, so none is left unused.
    long long n = 0;
    if (pushed > 0 && pushed <= kMaxInvoiceNumber && !number_taken(pushed)) {
        n = pushed;
    } else {
        do {
            if (next_number_ < 1 || next_number_ > kMaxInvoiceNumber) {
                throw ApiError(409, "this company has used up its invoice numbers");
            }
            n = next_number_++;
        } while (number_taken(n));
    }
    Statement& ins = prepared(
        "INSERT INTO invoice_numbers (company, invoice_id, invoice_number, "
        "assigned_at) VALUES (?1, ?2, ?3, ?4)");
    ins.bind(1, company_);
    ins.bind(2, invoice_id);
    ins.bind(3, static_cast<std::int64_t>(n));
    ins.bind(4, now_);
    ins.exec();
    return n;
}

bool CompanyTxn::number_taken(long long n) {
    Statement& q =
        prepared("SELECT 1 FROM invoice_numbers WHERE company = ?1 AND invoice_number = ?2");
    q.bind(1, company_);
    q.bind(2, static_cast<std::int64_t>(n));
    return q.executeStep();
}

json Service::invoice_numbers(const Credentials& creds) {
    Company c = authenticate(creds);
    touch(c.id);
    auto lease = store_.acquire();
    Statement q(*lease,
                "SELECT invoice_id, invoice_number FROM invoice_numbers WHERE company = ?1 "
                "ORDER BY invoice_number");
    q.bind(1, c.id);
    json numbers = json::object();
    while (q.executeStep()) {
        numbers[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    }
    Statement n(*lease, "SELECT next_invoice_number FROM companies WHERE id = ?1");
    n.bind(1, c.id);
    long long next = n.executeStep() ? n.getColumn(0).getInt64() : 1;
    return json{{"success", true},
                {"numbers", numbers},
                {"count", numbers.size()},
                {"next_invoice_number", next}};
}

}  // namespace velmora::cloud
