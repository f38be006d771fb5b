#pragma once
// Table model of the document list: holds every document read by the last
// refresh and shows the ones the search lets through, without one item per
// cell.
#include <QAbstractTableModel>
#include <QStringList>

#include <string>
#include <vector>

#include "backoffice/doc_list_data.h"

namespace velmora::backoffice {

class DocListModel final : public QAbstractTableModel {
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
    // A new search over the rows already read.
    void set_query(const std::string& query);
    // Tints the rows already read by this date (a list left open past midnight).
    void set_today(const std::string& today);

    int shown() const { return static_cast<int>(shown_.size()); }
    int read() const { return static_cast<int>(rows_.size()); }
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
    std::vector<DocListRow> rows_;
    SearchIndex index_;
    std::vector<int> shown_;  // positions in rows_
    std::string query_;
};

}  // namespace velmora::backoffice
