#pragma once
// Table model of the document list: holds every document read by the last
// refresh and shows the ones the search lets through, without one item per
// cell.
#include <QStringList>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backoffice/doc_list_data.h"
#include "backoffice/shown_rows_model.h"

namespace velmora::backoffice {

class DocListModel final : public ShownRowsModel {
    Q_OBJECT

public:
    enum Roles {
        InvoiceIdRole = Qt::UserRole + 1,  // QString
        TagsRole,                          // QStringList: background tag, then the text tag if any
        PositionRole,                      // int, among all documents read
    };

    explicit DocListModel(QObject* parent = nullptr);

    // New rows from the database; the query (already normalized) picks the
    // shown ones.
    void set_rows(std::vector<DocListRow> rows, const std::string& query);
    // The same with their search index built already (off the interface
    // thread; the rows' search texts moved into it).
    void set_rows(std::vector<DocListRow> rows, SearchIndex index, const std::string& query);
    // The rows read again for `ids` (those of them that pass the filter;
    // the others are taken out): updated in place, inserted at their sorted
    // place, or removed, each one put to the search alone. The other rows,
    // the selection and the current row stay. Rows with equal date and
    // number keep their order; a new one goes after them.
    void apply_rows(const std::vector<std::string>& ids, std::vector<DocListRow> fresh);
    // Rows whose vehicle columns come from these customers' vehicles or
    // these VINs (maybe a few more).
    std::vector<std::string> ids_shown_with_vehicles(const std::vector<std::string>& customers,
                                                     const std::vector<std::string>& vins);
    // The shown row of a document; -1 when it is not shown.
    int row_of(const std::string& invoice_id);
    // A new search over the rows already read.
    void set_query(const std::string& query);
    // Tints the rows already read by this date (a list left open past midnight).
    void set_today(const std::string& today);

    int read() const { return static_cast<int>(order_.size()); }
    // The document id of a shown row (the row map); empty when out of range.
    std::string invoice_id(int row) const;
    const DocListRow* row_at(int row) const;
    const std::string& query() const { return query_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    const DocListRow& at_position(int pos) const { return slots_[order_[static_cast<std::size_t>(pos)]]; }
    bool matches(const DocListRow& r, std::uint32_t slot) const;
    // The position of the row in `slot`, found by its sort key.
    int position_of(std::uint32_t slot) const;
    int first_position_after(const DocListRow& r) const;
    void take_out(std::uint32_t slot, int& first_moved);
    void put_in(DocListRow row, int& first_moved);
    // How many shown rows the pass takes out (or moves).
    int shown_leaving(const std::vector<std::string>& ids,
                      const std::unordered_map<std::string_view, DocListRow*>& read) const;
    // One change of layout around a pass: the persistent indexes (the
    // view's selection and current row) follow their documents.
    void begin_layout_change();
    void end_layout_change();
    struct HeldPlace {
        QModelIndex index;  // as it was before the pass
        std::string invoice_id;
    };
    std::vector<HeldPlace> held_;
    // Rows back in position order with one search index (after rows were
    // applied), so that a search scans one buffer again.
    void compact();
    void index_ids();

    // Rows by slot; order_ gives the slot at each position. A full refresh
    // leaves them in position order; applied rows go into free or new slots.
    std::vector<DocListRow> slots_;
    std::vector<std::uint32_t> order_;
    std::vector<std::uint32_t> free_;
    // Search texts of the slots a full refresh filled; a row applied since
    // carries its own (DocListRow::search not empty).
    SearchIndex index_;
    std::string query_;
    bool compacted_ = true;
    std::unordered_map<std::string, std::uint32_t> slot_of_;  // built at the first apply
    // "v" + VIN or "c" + customer id to the rows resolved by it; an entry
    // may outlive its row's change (reading that row again costs little).
    std::unordered_multimap<std::string, std::string> resolved_;
    void note_resolved(const DocListRow& r);
};

}  // namespace velmora::backoffice
