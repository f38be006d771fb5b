/*
 * Serves TableRow data to Qt's table views, read-only. The columns are fixed at construction,
 * while set_rows replaces all rows at once; data() then finds the row through row_at and answers
 * by role. A row's look is turned into brushes that are built on first use and shared by all
 * models.
 */
#include "master/master_model.h"

#include <QBrush>
#include <QColor>

namespace velmora::master {

namespace {

// Must equal the number of RowLook values, because the brush arrays are indexed by the enum's
// value; an added look would otherwise read past their end.
constexpr int kLooks = 6;

// One brush per look, made once.
const QBrush& background_brush(RowLook look) {
    static const std::array<QBrush, kLooks> brushes = [] {
        std::array<QBrush, kLooks> b;
        for (int i = 0; i < kLooks; ++i)
            b[static_cast<std::size_t>(i)] =
                QBrush(QColor(QLatin1String(background_colour(static_cast<RowLook>(i)))));
        return b;
    }();
    return brushes[static_cast<std::size_t>(look)];
}

// Slots for looks without a text colour hold a default brush that is never handed out, since the
// colour is asked for again before returning. The pointer stays valid because the array is static.
const QBrush* text_brush(RowLook look) {
    static const std::array<QBrush, kLooks> brushes = [] {
        std::array<QBrush, kLooks> b;
        for (int i = 0; i < kLooks; ++i)
            if (const char* c = text_colour(static_cast<RowLook>(i)))
                b[static_cast<std::size_t>(i)] = QBrush(QColor(QLatin1String(c)));
        return b;
    }();
    return text_colour(look) ? &brushes[static_cast<std::size_t>(look)] : nullptr;
}

}  // namespace

MasterTableModel::MasterTableModel(std::vector<TableColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)) {}

// The swap must sit between the two reset calls, so that views discard their old indexes and read
// the new row count.
void MasterTableModel::set_rows(std::vector<TableRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// The pointer is good until the next set_rows; an out-of-range row gives nullptr.
const TableRow* MasterTableModel::row_at(int row) const {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
    return &rows_[static_cast<std::size_t>(row)];
}

int MasterTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int MasterTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant MasterTableModel::data(const QModelIndex& index, int role) const {
    const TableRow* r = index.isValid() ? row_at(index.row()) : nullptr;
    // The column is checked against the row's own cells, so a row shorter than the header shows
    // blanks.
    if (!r || index.column() < 0 || index.column() >= static_cast<int>(r->cells.size())) return {};
    switch (role) {
        case Qt::DisplayRole: {
            const std::string& t = r->cells[static_cast<std::size_t>(index.column())];
            return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
        }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        case Qt::BackgroundRole: return background_brush(r->look);
        case Qt::ForegroundRole: {
            const QBrush* b = text_brush(r->look);
            return b ? QVariant(*b) : QVariant();
        }
        case LookRole: return static_cast<int>(r->look);
        default: return {};
    }
}

QVariant MasterTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 ||
        section >= static_cast<int>(columns_.size()) || role != Qt::DisplayRole)
        return {};
    return QString::fromUtf8(columns_[static_cast<std::size_t>(section)].caption);
}

}  // namespace velmora::master
