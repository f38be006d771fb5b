/*
 * Holds the customers in sort order and maps the view's rows to them through shown_, an ascending
 * list of positions in rows_. A full load or a new query resets the model and matches through the
 * search index. Changes to single customers go through apply_rows instead, which copies the texts
 * out of the index and edits rows one by one, so that the view keeps its selection. From then on
 * the index is out of date until the next query rebuilds it from those texts.
 */
#include "backoffice/customers_model.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velmora::backoffice {

CustomersModel::CustomersModel(QObject* parent) : ShownRowsModel(parent) {}

void CustomersModel::refresh(store::Db& db, const std::string& query) {
    std::vector<std::string> search;
    std::vector<CustomerRow> rows = load_customers(db, search);
    set_rows(std::move(rows), std::move(search), query);
}

void CustomersModel::set_rows(std::vector<CustomerRow> rows, std::vector<std::string> search,
                              const std::string& query) {
    SearchIndex index(search);
    set_rows(std::move(rows), std::move(index), query);
}

// Rows and index must come from the same read: position i in one is position i in the other, and
// the matches are used directly as positions in rows_.
void CustomersModel::set_rows(std::vector<CustomerRow> rows, SearchIndex index, const std::string& query) {
    beginResetModel();
    rows_ = std::move(rows);
    index_ = std::move(index);
    texts_.clear();
    // The new index describes the new rows, so texts kept from earlier edits must not replace it
    // at the next query.
    own_texts_ = false;
    query_ = query;
    shown_ = index_.match(query_);
    endResetModel();
}

void CustomersModel::set_query(const std::string& query) {
    beginResetModel();
    // Rows were edited since the index was built, so its positions no longer fit rows_; it has to
    // be rebuilt before any matching.
    if (own_texts_) {
        index_ = SearchIndex(texts_);
        texts_.clear();
        own_texts_ = false;
    }
    // Typing one more character only narrows what is shown.
    const bool narrows = !query_.empty() && query.find(query_) != std::string::npos;
    // From "smi" to "smit", a text holding the new query also holds the old one, so testing the
    // shown rows is enough. From "smit" back to "smi", hidden rows may match again and all are
    // searched.
    shown_ = narrows ? index_.match_within(query, shown_) : index_.match(query);
    query_ = query;
    endResetModel();
}

// Reads texts_, which is filled just while own_texts_ is set, so this is for use from apply_rows
// and its helpers.
bool CustomersModel::matches(std::size_t pos) const {
    return query_.empty() || texts_[pos].find(query_) != std::string::npos;
}

int CustomersModel::row_of(const std::string& customer_id) const {
    for (std::size_t row = 0; row < shown_.size(); ++row)
        if (rows_[static_cast<std::size_t>(shown_[row])].customer_id == customer_id) return static_cast<int>(row);
    return -1;
}

// `pos` counts in rows_, not in the view. With shown_ {1, 4, 7}, taking out 4 removes view row 1
// and leaves {1, 6}; taking out the hidden 5 gives {1, 4, 6}, and the view is told nothing because
// its rows stay the same.
void CustomersModel::take_out(int pos) {
    const auto it = std::lower_bound(shown_.begin(), shown_.end(), pos);
    const int row = static_cast<int>(it - shown_.begin());
    const bool was_shown = it != shown_.end() && *it == pos;
    // Qt requires this call before the data changes, with the row number the view still knows.
    if (was_shown) beginRemoveRows({}, row, row);
    rows_.erase(rows_.begin() + pos);
    texts_.erase(texts_.begin() + pos);
    auto rest = was_shown ? shown_.erase(it) : it;
    for (; rest != shown_.end(); ++rest) --*rest;
    if (was_shown) endRemoveRows();
}

// upper_bound places the row after those with an equal key. std::string compares by bytes, as the
// BINARY order of the full read does, so both ways of loading agree on the order.
void CustomersModel::put_in(CustomerRow row, std::string search) {
    const auto at_row = std::upper_bound(rows_.begin(), rows_.end(), row.sort_key,
                                         [](const std::string& k, const CustomerRow& r) { return k < r.sort_key; });
    const int pos = static_cast<int>(at_row - rows_.begin());
    // The position was taken first because this insert invalidates at_row.
    rows_.insert(at_row, std::move(row));
    texts_.insert(texts_.begin() + pos, std::move(search));
    const auto it = std::lower_bound(shown_.begin(), shown_.end(), pos);
    const int at = static_cast<int>(it - shown_.begin());
    // Entries at or after the new position move up by one, shown or not: {1, 4} with a row put in
    // at 2 becomes {1, 5}. If the new row matches, it then becomes {1, 2, 5} and appears as view
    // row 1.
    for (auto j = it; j != shown_.end(); ++j) ++*j;
    if (matches(static_cast<std::size_t>(pos))) {
        beginInsertRows({}, at, at);
        shown_.insert(shown_.begin() + at, pos);
        endInsertRows();
    }
}

void CustomersModel::apply_rows(const std::vector<std::string>& ids, std::vector<CustomerRow> fresh,
                                std::vector<std::string> fresh_search) {
    // Copied on the first change after a load or query. From here texts_ is edited in step with
    // rows_, while the index stays as it was.
    if (!own_texts_) {
        texts_.clear();
        texts_.reserve(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i) texts_.emplace_back(index_.text(i));
        own_texts_ = true;
    }
    // The keys are views into the ids in `fresh`, so that vector must stay in place while the map
    // is in use.
    std::unordered_map<std::string_view, std::size_t> read;
    for (std::size_t i = 0; i < fresh.size(); ++i) read.emplace(fresh[i].customer_id, i);
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
        // The same id may be given more than once. Handling it again would use a fresh row whose
        // contents were already moved out.
        if (!seen.insert(id).second) continue;
        const auto f = read.find(id);
        // A customer's old sort key is only in its row: look for the id.
        int pos = -1;
        for (std::size_t p = 0; p < rows_.size() && pos < 0; ++p)
            if (rows_[p].customer_id == id) pos = static_cast<int>(p);
        // An equal key means an unchanged place: a new phone number stays in the row, while a last
        // name changed from "LEE" to "LI" goes through removal and insertion.
        if (f != read.end() && pos >= 0 && rows_[static_cast<std::size_t>(pos)].sort_key == fresh[f->second].sort_key) {
            // In place; only the search may show or hide it.
            change_in_place(pos, kCustomerColumnCount, [&] {
                rows_[static_cast<std::size_t>(pos)] = std::move(fresh[f->second]);
                texts_[static_cast<std::size_t>(pos)] = std::move(fresh_search[f->second]);
                // Evaluated after the new text is stored, so the answer fits the changed row.
                return matches(static_cast<std::size_t>(pos));
            });
            continue;
        }
        // Together these two lines cover the rest: a customer no longer stored is just taken out,
        // a new one just put in, and one with a new key gets both.
        if (pos >= 0) take_out(pos);
        if (f != read.end()) put_in(std::move(fresh[f->second]), std::move(fresh_search[f->second]));
    }
}

std::string CustomersModel::customer_id(int row) const {
    if (row < 0 || row >= static_cast<int>(shown_.size())) return {};
    return rows_[static_cast<std::size_t>(shown_[static_cast<std::size_t>(row)])].customer_id;
}

int CustomersModel::rowCount(const QModelIndex& parent) const {
    // A flat table: an item has no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int CustomersModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kCustomerColumnCount;
}

QVariant CustomersModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(shown_.size()) || index.column() < 0 ||
        index.column() >= kCustomerColumnCount)
        return {};
    const CustomerRow& r = rows_[static_cast<std::size_t>(shown_[static_cast<std::size_t>(index.row())])];
    switch (role) {
        case Qt::DisplayRole: {
            const std::string& t = r.cells[static_cast<std::size_t>(index.column())];
            return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
        }
        case Qt::TextAlignmentRole: return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        // Given for any column of the row. The screen uses it to find the same customer again
        // after the rows have changed.
        case CustomerIdRole: return QString::fromStdString(r.customer_id);
        default: return {};
    }
}

QVariant CustomersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kCustomerColumnCount) return {};
    if (role == Qt::DisplayRole)
        return QString::fromUtf8(kCustomerColumns[static_cast<std::size_t>(section)].caption);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

}  // namespace velmora::backoffice
