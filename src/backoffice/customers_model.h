#pragma once
// Table model of the customers screen: every customer read by the last
// refresh, the ones the search lets through shown, without one item per cell.
#include <QAbstractTableModel>

#include <string>
#include <vector>

#include "backoffice/customers_data.h"

namespace velmora::backoffice {

class CustomersModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Roles { CustomerIdRole = Qt::UserRole + 1 };

    explicit CustomersModel(QObject* parent = nullptr);

    // Reads every customer again; the query (already normalized) picks the
    // shown ones.
    void refresh(store::Db& db, const std::string& query);
    void set_rows(std::vector<CustomerRow> rows, std::vector<std::string> search,
                  const std::string& query);
    // A new search over the rows already read.
    void set_query(const std::string& query);

    int shown() const { return static_cast<int>(shown_.size()); }
    int read() const { return static_cast<int>(rows_.size()); }
    // The customer id of a shown row (the row map); empty when out of range.
    std::string customer_id(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    std::vector<CustomerRow> rows_;
    SearchIndex index_;
    std::vector<int> shown_;  // positions in rows_
    std::string query_;
};

}  // namespace velmora::backoffice
