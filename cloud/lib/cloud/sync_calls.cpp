// The desktop's calls: sign-in, push, pull and the two deletions.
#include <map>
#include <thread>

#include "cloud/batch.h"
#include "cloud/members.h"
#include "cloud/service.h"
#include "cloud/text.h"

namespace velmora::cloud {

namespace {

constexpr std::size_t kTokensKept = 100;

}  // namespace

json Service::login(const std::string& username, const std::string& password,
                    const std::string& address) {
    // Refused before password_company runs, so an empty name or password is never checked against
    // an account.
    if (username.empty() || password.empty()) {
        throw ApiError(401, "username and password required");
    }
    auto c = password_company(username, password, address);
    if (!c) throw ApiError(401, "invalid username or password");
    // Tested after the password, so a caller with a wrong one gets the 401 above and does not
    // learn from it that the account is suspended.
    if (c->suspended) throw ApiError(403, "this account is suspended");

    std::string token = random_hex(32);
    // The store is handed the token's SHA-256 digest. The token itself goes out in the answer
    // below, and the digest cannot be turned back into it.
    store_->add_token(c->id, sha256_hex(token), now_iso(), kTokensKept);
    return json{{"success", true},
                {"token", token},
                {"company_id", c->company_id},
                {"company_name", c->company_name},
                {"username", c->username}};
}

// Stores a batch inside one write_company call and answers with a seq for each distinct event id.
// Example: the batch is a, b, a and b is already held at seq 40. If a is appended as 57, accepted
// is 1, duplicates is 2 and seqs is {a: 57, b: 40}, so the device can settle resent events like
// new ones.
json Service::push(const Credentials& creds, const json& body) {
    Company c = authenticate(creds);
    std::string device_id;
    std::vector<Incoming> batch = parse_batch(body, device_id);

    long long accepted = 0, duplicates = 0, last_seq = 0, next_number = 0;
    json numbers = json::object();
    json seqs = json::object();  // event id -> its seq, held ones included
    store_->write_company(c.id, [&](CompanyWrite& tx) {
        std::vector<std::string> ids;
        ids.reserve(batch.size());
        for (const Incoming& ev : batch) ids.push_back(ev.event_id);
        // Asked under the company's lock: a resend committed by another
        // process is seen here, with the seq it was stored under.
        const std::map<std::string, long long> held = tx.held_events(ids);
        for (Incoming& ev : batch) {
            // held was read once before the loop and knows nothing of events appended in it, so
            // repeats within the batch are caught through seqs.
            if (seqs.contains(ev.event_id)) {  // earlier in this batch
                ++duplicates;
                continue;
            }
            if (auto h = held.find(ev.event_id); h != held.end()) {
                seqs[ev.event_id] = h->second;
                ++duplicates;
                continue;
            }
            ++accepted;
            long long seq = 0;
            json& p = ev.payload;
            if (ev.entity == "invoice" && is_document_write(ev.action)) {
                std::string id = text_of(p, "invoice_id");
                long long pushed = whole_number(p, "invoice_number");
                // number_for has the last word on the number. It is written into the payload
                // before append and store_document, so the event log and the stored document
                // agree. If 12 was pushed and 15 comes back, both hold 15, numbers tells the
                // device 15, and a service event follows because 15 differs from 12.
                long long number = tx.number_for(id, pushed);
                p["invoice_number"] = number;
                numbers[id] = number;
                seq = tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
                tx.store_document(id, number, p);
                // The pushing device does not pull its own event back: tell
                // every device, that one included, which number it has.
                if (number != pushed) tx.append_service_event("invoice", ev.action, p);
            } else if (ev.entity == "invoice" && ev.action == "delete") {
                // The result is not looked at: deleting an unknown invoice is still logged and
                // accepted here, while delete_invoice answers 404.
                tx.remove_document(text_of(p, "invoice_id"));
                seq = tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
            } else if (ev.entity == "invoice_item") {
                // The payload is reshaped before its ids are read and before it is logged, so the
                // stored item and the event carry the same form. A delete keeps its payload as
                // pushed.
                if (ev.action != "delete") to_pulled_item(p);
                std::string item = first_text(p, {"id", "item_id"});
                // An item without an id changes no stored item, but its event is still appended
                // and gets a seq.
                if (!item.empty()) {
                    if (ev.action == "delete") {
                        tx.remove_item(item);
                    } else {
                        tx.store_item(item, first_text(p, {"invoice_id", "parent_id"}), p);
                    }
                }
                seq = tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
            } else if (ev.entity == "customer" && ev.action == "delete") {
                // The id is trimmed here and in the store branch below, so both reach the same
                // customer; the logged payload keeps the id as it was pushed.
                auto removed = tx.remove_customer(trim(text_of(p, "customer_id")));
                // Each document removed along with the customer gets its own delete event, logged
                // ahead of the customer's.
                for (const auto& doc : removed.documents) {
                    tx.append_service_event("invoice", "delete", json{{"invoice_id", doc}});
                }
                seq = tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
            } else if (ev.entity == "customer") {
                tx.store_customer(trim(text_of(p, "customer_id")), p);
                seq = tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
            } else if (ev.entity == "vehicle" && ev.action != "delete") {
                std::string vid = text_of(p, "vehicle_id");
                if (!vid.empty()) tx.store_vehicle(vid, p);
                seq = tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
            } else {
                // Events that are only logged, with no stored record changed: vehicle deletes,
                // invoice actions that are neither a document write nor a delete, and other
                // entities.
                seq = tx.append(ev.event_id, device_id, ev.entity, ev.action, p.dump());
            }
            seqs[ev.event_id] = seq;
        }
        // Read after the loop but still inside the write, so both values take in the whole batch,
        // service events included.
        last_seq = tx.last_seq();
        next_number = tx.next_number();
    });

    // The wait comes after write_company has returned, so it holds back the answer and not the
    // write. 0 means no wait.
    if (long long d = push_delay_ms_.load(); d > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(d));
    }
    return json{
        {"success", true},      {"accepted", accepted}, {"duplicates", duplicates},
        {"last_seq", last_seq}, {"numbers", numbers},   {"next_invoice_number", next_number},
        {"seqs", seqs}};
}

json Service::invoice_numbers(const Credentials& creds) {
    Company c = authenticate(creds);
    touch(c.id);
    auto [numbers, next] = store_->invoice_numbers(c.id);
    return json{{"success", true},
                {"numbers", numbers},
                {"count", numbers.size()},
                {"next_invoice_number", next}};
}

std::unique_ptr<PullStream> Service::open_pull(const Credentials& creds,
                                               const std::string& device_id, long long since_seq,
                                               long long limit) {
    // The arguments are checked before the credentials, so a malformed request gets 400 whoever
    // sends it.
    if (!valid_id(device_id)) throw ApiError(400, "invalid device id");
    if (since_seq < 0) throw ApiError(400, "since_seq must not be negative");
    if (limit < 0) throw ApiError(400, "limit must not be negative");
    Company c = authenticate(creds);
    touch(c.id);
    // The smaller of the two limits wins, and 0 on either side means no limit from that side. With
    // max_events 500, a limit of 50 gives 50, while 900 or 0 gives 500. With both at 0, most stays
    // 0 and the store is asked for -1 instead of most + 1.
    long long most = config_.max_events;
    if (limit > 0 && (most <= 0 || limit < most)) most = limit;
    // One more than asked for tells whether more are waiting.
    return std::make_unique<PullStream>(
        store_->pull(c.id, device_id, since_seq, most > 0 ? most + 1 : -1), since_seq, most);
}

// Runs the stream to its end and gathers the answer in one string, so the whole pull is held in
// memory. Use open_pull to take it piece by piece.
std::string Service::pull(const Credentials& creds, const std::string& device_id,
                          long long since_seq) {
    auto stream = open_pull(creds, device_id, since_seq);
    std::string out;
    while (!stream->done()) stream->next(out, std::size_t(1) << 20);
    return out;
}

json Service::delete_invoice(const Credentials& creds, const std::string& invoice_id) {
    if (!valid_id(invoice_id)) throw ApiError(400, "invalid invoice id");
    Company c = authenticate(creds);
    long long seq = 0;
    store_->write_company(c.id, [&](CompanyWrite& tx) {
        // Throwing here leaves the callback before the delete event is appended, so an unknown
        // invoice is not announced to the devices.
        if (!tx.remove_document(invoice_id)) throw ApiError(404, "no such invoice");
        seq = tx.append_service_event("invoice", "delete", json{{"invoice_id", invoice_id}});
    });
    return json{{"success", true}, {"deleted", invoice_id}, {"seq", seq}};
}

// Unlike push, the id is not trimmed: valid_id has already refused blanks. The invoice deletes are
// appended first and the customer's delete last, and the returned seq is that last one.
json Service::delete_customer(const Credentials& creds, const std::string& customer_id) {
    if (!valid_id(customer_id)) throw ApiError(400, "invalid customer id");
    Company c = authenticate(creds);
    json result;
    store_->write_company(c.id, [&](CompanyWrite& tx) {
        auto removed = tx.remove_customer(customer_id);
        if (!removed.known) throw ApiError(404, "no such customer");
        for (const auto& doc : removed.documents) {
            tx.append_service_event("invoice", "delete", json{{"invoice_id", doc}});
        }
        long long seq =
            tx.append_service_event("customer", "delete", json{{"customer_id", customer_id}});
        result = json{{"success", true},
                      {"deleted", customer_id},
                      {"invoices_deleted", removed.documents.size()},
                      {"vehicles_deleted", removed.vehicles},
                      {"seq", seq}};
    });
    return result;
}

}  // namespace velmora::cloud
