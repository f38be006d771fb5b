#pragma once
// What one pull pass changed in the store, by record, so that the open lists
// can apply just those rows instead of reading everything again.
#include <cstddef>
#include <string>
#include <unordered_set>

#include "store/db.h"

namespace velmora::sync {

struct PulledChangeIds {
    std::unordered_set<std::string> changed, removed;

    // The later of two reports of one id wins.
    void change(const std::string& id);
    void remove(const std::string& id);
    std::size_t size() const { return changed.size() + removed.size(); }
    bool empty() const { return changed.empty() && removed.empty(); }
};

// Filled where the pull applies an event; events the merge skipped leave no
// trace. Past kMaxListed records it only says "too many": a list then reads
// everything again (a pull from zero, a re-pull).
struct PassChanges {
    static constexpr std::size_t kMaxListed = 3000;

    PulledChangeIds documents;  // a changed line counts for its document
    PulledChangeIds customers;
    PulledChangeIds services;   // by name, or by id when a delete names none
    // Customers whose vehicles changed, and the VINs of changed vehicles: the
    // document list shows them for documents that carry no vehicle of their own.
    std::unordered_set<std::string> vehicle_customers, vehicle_vins;
    bool too_many = false;
    // A customer changed that no id names (matched by its name).
    bool unnamed_customer = false;

    std::size_t size() const;
    bool empty() const { return !too_many && !unnamed_customer && size() == 0; }
    // Adds `later` as if its events had come after this set's.
    void add(const PassChanges& later);
    // Marks too_many once the listed records pass kMaxListed (and lets go of
    // the lists).
    void check_size();
    // The customers of the changed documents (the document rule stores or
    // matches a customer and its vehicle), read from `db`.
    void add_customers_of_documents(store::Db& db);
};

}  // namespace velmora::sync
