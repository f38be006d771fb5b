#pragma once
// Table model of the master tables (companies, monthly figures, a company's
// documents): rows of texts with their look, no item per cell.
#include <QAbstractTableModel>

#include <vector>

#include "master/master_data.h"

namespace velmora::master {

class MasterTableModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Roles {
        LookRole = Qt::UserRole + 1,  // int: the row's RowLook
    };

    MasterTableModel(std::vector<TableColumn> columns, QObject* parent = nullptr);

    void set_rows(std::vector<TableRow> rows);
    const TableRow* row_at(int row) const;
    const std::vector<TableColumn>& columns() const { return columns_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    std::vector<TableColumn> columns_;
    std::vector<TableRow> rows_;
};

}  // namespace velmora::master
