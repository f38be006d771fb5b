// The operator's (master) operations: every call first checks the master
// credentials; the store runs each change as one transaction.
#include "cloud/members.h"
#include "cloud/service.h"
#include "cloud/text.h"

namespace velmora::cloud {

// ---- the calls --------------------------------------------------------------

json Service::master_companies(const Credentials& creds, const std::string& search_text) {
    // This runs before the search text is looked at, so a caller without the operator's
    // credentials learns nothing about which input would be refused.
    authenticate_master(creds);
    std::string search = trim(search_text);
    // The length is counted in bytes after trimming, so blanks around the text cost nothing: 100
    // bytes pass, 101 are refused.
    if (search.size() > 100) throw ApiError(400, "search text is too long");
    // PostgreSQL's text cannot hold a NUL while SQLite keeps it, so the two stores would look for
    // different things.
    if (search.find('\0') != std::string::npos) {
        throw ApiError(400, "search text holds a NUL character");
    }

    json companies = store_->companies(search);
    // The statistics reach back exactly 168 hours from now, not to the start of a calendar day.
    std::string week_ago = iso_utc(std::chrono::system_clock::now() - std::chrono::hours(24 * 7));
    json stats = store_->company_stats(week_ago);
    return json{{"success", true}, {"companies", companies}, {"stats", stats}};
}

// The month is read once and used both for the sum and in the answer, so the label matches the
// figures even when the call runs across the turn of a month.
json Service::master_revenue(const Credentials& creds) {
    authenticate_master(creds);
    std::string month = current_month();
    auto [count, cents] = store_->month_revenue(month);
    return json{{"success", true},
                {"month", month},
                {"this_month_invoices", count},
                {"this_month_cents", cents_json(cents)}};
}

json Service::master_create_account(const Credentials& creds, const json& body) {
    authenticate_master(creds);
    if (!body.is_object()) throw ApiError(400, "the body is not a JSON object");
    // The user name is trimmed but the password is taken as sent, so blanks at its ends are part
    // of it.
    std::string username = trim(required_string(body, "username", 200));
    std::string password = required_string(body, "password", 1000);
    std::string company_name = required_string(body, "company_name", 1000);
    std::string id = create_company(username, password, company_name);
    return json{{"success", true},
                {"company_id", id},
                {"username", username},
                {"company_name", trim(company_name)}};
}

// Saves the operator's notes on a company. The body is checked before the company is looked up, so
// a malformed body is refused without a lookup. An empty text passes required_string, which is how
// notes can be blanked.
json Service::master_notes(const Credentials& creds, const std::string& username,
                           const json& body) {
    authenticate_master(creds);
    if (!body.is_object()) throw ApiError(400, "the body is not a JSON object");
    std::string notes = required_string(body, "notes", 10000);
    Company c = target_company(username);
    store_->set_notes(c.id, notes);
    return json{{"success", true}, {"username", c.username}, {"admin_notes", notes}};
}

// Sets a new password for a company's account. The operator's own account is left out, because its
// password comes from the start options and not from this call.
json Service::master_reset_password(const Credentials& creds, const json& body) {
    authenticate_master(creds);
    if (!body.is_object()) throw ApiError(400, "the body is not a JSON object");
    std::string username = trim(required_string(body, "username", 200));
    std::string password = required_string(body, "new_password", 1000);
    if (password.size() < 6) throw ApiError(400, "new_password must have at least 6 characters");
    // The bounds count bytes: 6 and 256 pass, 5 and 257 are refused. A text over 1000 bytes has
    // already been stopped by required_string.
    if (password.size() > 256) throw ApiError(400, "new_password is too long");
    Company c = target_company(username);
    // Compared without regard to case, because user names are unique that way: "Admin" and "admin"
    // name one account, and an exact comparison would let the other spelling past this check.
    if (to_lower_ascii(c.username) == to_lower_ascii(config_.master_user)) {
        throw ApiError(400, "the master account's password is set where the service is started");
    }
    // The hash is computed before the store is called, so the slow key derivation holds up no
    // store operation and the store receives only the hash.
    std::string hash = hash_password(password, config_.pbkdf2_iterations);
    store_->set_password(c.id, hash);
    return json{{"success", true}, {"username", c.username}};
}

json Service::master_set_suspended(const Credentials& creds, const std::string& username,
                                   bool suspended) {
    authenticate_master(creds);
    Company c = target_company(username);
    // Only suspending is refused for the operator's account; lifting a suspension passes for it
    // too.
    if (suspended && to_lower_ascii(c.username) == to_lower_ascii(config_.master_user)) {
        throw ApiError(400, "the master account cannot be suspended");
    }
    store_->set_suspended(c.id, suspended);
    return json{{"success", true}, {"username", c.username}, {"is_suspended", suspended}};
}

json Service::master_delete_company(const Credentials& creds, const std::string& username) {
    authenticate_master(creds);
    // The name from the request serves just for this lookup. The steps after it use the id, and
    // the answer carries the name as the account holds it.
    Company c = target_company(username);
    if (to_lower_ascii(c.username) == to_lower_ascii(config_.master_user)) {
        throw ApiError(400, "the master account cannot be deleted");
    }
    store_->remove_company(c.id);
    {
        // The entry kept in memory under this id goes after the stored company is removed. The
        // mutex covers the erase alone, so other threads that need it don't wait for the store.
        std::lock_guard<std::mutex> lock(verified_mu_);
        verified_.erase(c.id);
    }
    return json{{"success", true}, {"deleted", c.username}};
}

json Service::master_company_invoices(const Credentials& creds, const std::string& username) {
    authenticate_master(creds);
    Company c = target_company(username);
    json invoices = store_->company_documents(c.id);
    return json{{"success", true}, {"username", c.username}, {"invoices", invoices}};
}

json Service::master_company_monthly(const Credentials& creds, const std::string& username) {
    authenticate_master(creds);
    Company c = target_company(username);
    json monthly = store_->company_monthly(c.id);
    return json{{"success", true}, {"username", c.username}, {"monthly", monthly}};
}

// Clears a company's events, documents and customers but keeps the account and its invoice
// counter. If the next number was 42, the answer says "preserved (next #42)" and gives 42 as a
// number too, so numbering goes on from there instead of starting again at 1.
json Service::master_clear_events(const Credentials& creds, const std::string& username) {
    authenticate_master(creds);
    Company c = target_company(username);
    const ClearedCompany r = store_->clear_company(c.id);
    return json{{"success", true},
                {"username", c.username},
                {"events_deleted", r.events},
                {"invoices_deleted", r.documents},
                {"customers_deleted", r.customers},
                {"invoice_sequence", "preserved (next #" + std::to_string(r.next_number) + ")"},
                {"next_invoice_number", r.next_number}};
}

}  // namespace velmora::cloud
