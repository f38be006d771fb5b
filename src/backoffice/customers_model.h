#pragma once
// Table model of the customers screen: every customer read by the last
// refresh, the ones the search lets through shown, without one item per cell.
#include <string>
#include <vector>

#include "backoffice/customers_data.h"
#include "backoffice/shown_rows_model.h"

namespace velmora::backoffice {

class CustomersModel final : public ShownRowsModel {
    Q_OBJECT

public:
    enum Roles { CustomerIdRole = Qt::UserRole + 1 };

    explicit CustomersModel(QObject* parent = nullptr);

    // Reads every customer again; the query (already normalized) picks the
    // shown ones.
    void refresh(store::Db& db, const std::string& query);
    void set_rows(std::vector<CustomerRow> rows, std::vector<std::string> search,
                  const std::string& query);
    // The rows read again for `ids` (the others are taken out), each with
    // its search text: updated in place, inserted at their sorted place
    // (after rows of an equal key), or removed, each one put to the search
    // alone; the other rows, the selection and the current row stay.
    void apply_rows(const std::vector<std::string>& ids, std::vector<CustomerRow> fresh,
                    std::vector<std::string> fresh_search);
    // The shown row of a customer; -1 when it is not shown.
    int row_of(const std::string& customer_id) const;
    // The same with their search index built already (off the interface thread).
    void set_rows(std::vector<CustomerRow> rows, SearchIndex index, const std::string& query);
    // A new search over the rows already read.
    void set_query(const std::string& query);

    int read() const { return static_cast<int>(rows_.size()); }
    // The customer id of a shown row (the row map); empty when out of range.
    std::string customer_id(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    bool matches(std::size_t pos) const;
    void take_out(int pos);
    void put_in(CustomerRow row, std::string search);

    std::vector<CustomerRow> rows_;
    SearchIndex index_;
    // Once rows were applied: every row's search text (the index is built
    // again at the next search).
    std::vector<std::string> texts_;
    bool own_texts_ = false;
    std::string query_;
};

}  // namespace velmora::backoffice
