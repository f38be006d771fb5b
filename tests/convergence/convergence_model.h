#pragma once
// What the convergence test expects each desktop to hold: its documents with
// their lines, the fleet accounts' balances, and the customers and
// price-list entries each desktop alone edits.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "documents/doc_store.h"
#include "store/records.h"

namespace velmora::convergence {

struct ModelLine {
    std::string service;
    long long cents = 0;
    bool operator<(const ModelLine& o) const { return std::tie(service, cents) < std::tie(o.service, o.cents); }
    bool operator==(const ModelLine& o) const = default;
};

inline long long cents_of(double dollars) { return std::llround(dollars * 100); }

struct ModelDoc {
    int origin = 0;
    bool estimate = true;
    std::vector<documents::LineRecord> lines;  // as the form holds them (with their ids)
    documents::FormRecord form;
    std::string customer_id;  // on the desktop that made it
    // Saved on two desktops: which save wins is the service's order, so
    // the desktops must only agree on it.
    bool contested = false;

    long long total() const {
        long long t = 0;
        for (const auto& l : lines) t += cents_of(l.price);
        return t;
    }
};

// The shop's fleet accounts, the same on every desktop: the charges are the
// issued CHARGE documents of each fleet, wherever saved, less every
// payment posted anywhere.
class Ledger {
  public:
    void payment(const std::string& fleet, long long cents) { paid_[fleet] += cents; }
    long long balance(const std::string& fleet, const std::map<std::string, ModelDoc>& docs) const {
        long long b = 0;
        for (const auto& [id, m] : docs)
            if (!m.estimate && m.form.pay == "CHARGE" && m.form.company == fleet) b += m.total();
        auto it = paid_.find(fleet);
        return b - (it == paid_.end() ? 0 : it->second);
    }

  private:
    std::map<std::string, long long> paid_;
};

// A price-list entry as every desktop should hold it.
struct ModelService {
    long long price = 0, fee = 0;
    bool operator==(const ModelService& o) const = default;
};

inline std::string show(const store::CustomerFields& c) {
    return c.first_name + "|" + c.last_name + "|" + c.company_name + "|" + c.phone + "|" + c.email + "|" +
           c.address + "|" + c.city + "|" + c.state + "|" + c.zip;
}

inline std::string show(const std::multiset<ModelLine>& lines) {
    std::string out;
    for (const auto& l : lines) out += l.service + " " + std::to_string(l.cents) + "; ";
    return out;
}

}  // namespace velmora::convergence
