#pragma once
// What the convergence test expects each desktop to hold: its documents with
// their lines, the fleet ledger of each desktop (charges stay where they were
// made), and the customers and price-list entries each desktop alone edits.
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

// One desktop's fleet accounts: every history row moves the balance by its
// effect with a floor at 0 after each row; a document's live charge follows
// its saves and its deletion from the document list, and nothing else.
class Ledger {
  public:
    struct Charge {
        std::string fleet;
        long long cents = 0;
    };

    void follow(const std::string& doc, const std::optional<Charge>& want) {
        auto it = live_.find(doc);
        if (it != live_.end() && (!want || want->fleet != it->second.fleet)) {
            move(it->second.fleet, -it->second.cents);
            live_.erase(it);
            it = live_.end();
        }
        if (!want) return;
        if (it == live_.end()) {
            if (want->cents == 0) return;
            move(want->fleet, want->cents);
            live_[doc] = *want;
        } else if (want->cents != it->second.cents) {
            move(want->fleet, want->cents - it->second.cents);
            it->second.cents = want->cents;
        }
    }
    void payment(const std::string& fleet, long long cents) { move(fleet, -cents); }
    long long balance(const std::string& fleet) const {
        auto it = balance_.find(fleet);
        return it == balance_.end() ? 0 : it->second;
    }

    static std::optional<Charge> of(const ModelDoc& m) {
        if (m.estimate || m.form.pay != "CHARGE") return std::nullopt;
        return Charge{m.form.company, m.total()};
    }

  private:
    void move(const std::string& fleet, long long effect) {
        long long& b = balance_[fleet];
        b = std::max(0LL, b + effect);
    }
    std::map<std::string, Charge> live_;
    std::map<std::string, long long> balance_;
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
