#include "backoffice/customers_model.h"

namespace velmora::backoffice {

CustomersModel::CustomersModel(QObject* parent) : QAbstractTableModel(parent) {}

void CustomersModel::refresh(store::Db& db, const std::string& query) {
    std::vector<std::string> search;
    std::vector<CustomerRow> rows = load_customers(db, search);
    set_rows(std::move(rows), std::move(search), query);
}

void CustomersModel::set_rows(std::vector<CustomerRow> rows, std::vector<std::string> search,
                              const std::string& query) {
    beginResetModel();
    rows_ = std::move(rows);
    index_ = SearchIndex(search);
    query_ = query;
    shown_ = index_.match(query_);
    endResetModel();
}

void CustomersModel::set_query(const std::string& query) {
    beginResetModel();
    // Typing one more character only narrows what is shown.
    const bool narrows = !query_.empty() && query.find(query_) != std::string::npos;
    shown_ = narrows ? index_.match_within(query, shown_) : index_.match(query);
    query_ = query;
    endResetModel();
}

std::string CustomersModel::customer_id(int row) const {
    if (row < 0 || row >= static_cast<int>(shown_.size())) return {};
    return rows_[static_cast<std::size_t>(shown_[static_cast<std::size_t>(row)])].customer_id;
}

int CustomersModel::rowCount(const QModelIndex& parent) const {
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
