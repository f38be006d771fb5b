#include "backoffice/doc_list_model.h"

#include <QBrush>
#include <QColor>

namespace velmora::backoffice {

namespace {

Qt::Alignment alignment(Align a) {
    switch (a) {
        case Align::Left: return Qt::AlignLeft | Qt::AlignVCenter;
        case Align::Center: return Qt::AlignCenter;
        case Align::Right: return Qt::AlignRight | Qt::AlignVCenter;
    }
    return Qt::AlignLeft | Qt::AlignVCenter;
}

// One brush per tag, made once.
const QBrush& background_brush(RowBackground b) {
    static const QBrush today{QColor(QLatin1String(background_colour(RowBackground::Today)))};
    static const QBrush even{QColor(QLatin1String(background_colour(RowBackground::Even)))};
    static const QBrush odd{QColor(QLatin1String(background_colour(RowBackground::Odd)))};
    switch (b) {
        case RowBackground::Today: return today;
        case RowBackground::Odd: return odd;
        case RowBackground::Even: break;
    }
    return even;
}

const QBrush& text_brush(RowText t) {
    static const QBrush estimate{QColor(QLatin1String(text_colour(RowText::Estimate)))};
    static const QBrush pass{QColor(QLatin1String(text_colour(RowText::Pass)))};
    static const QBrush fail{QColor(QLatin1String(text_colour(RowText::Fail)))};
    switch (t) {
        case RowText::Pass: return pass;
        case RowText::Fail: return fail;
        default: break;
    }
    return estimate;
}

}  // namespace

DocListModel::DocListModel(QObject* parent) : QAbstractTableModel(parent) {}

void DocListModel::set_rows(std::vector<DocListRow> rows, const std::string& query) {
    beginResetModel();
    rows_ = std::move(rows);
    index_ = SearchIndex(rows_);
    query_ = query;
    shown_ = index_.match(query_);
    endResetModel();
}

void DocListModel::set_query(const std::string& query) {
    beginResetModel();
    // Typing one more character only narrows what is shown.
    const bool narrows = !query_.empty() && query.find(query_) != std::string::npos;
    shown_ = narrows ? index_.match_within(query, shown_) : index_.match(query);
    query_ = query;
    endResetModel();
}

void DocListModel::set_today(const std::string& today) {
    bool changed = false;
    for (auto& r : rows_) {
        const RowBackground b = row_background(r, today);
        changed = changed || b != r.background;
        r.background = b;
    }
    if (changed && !shown_.empty())
        Q_EMIT dataChanged(index(0, 0), index(shown() - 1, columnCount() - 1));
}

std::string DocListModel::invoice_id(int row) const {
    const DocListRow* r = row_at(row);
    return r ? r->invoice_id : std::string();
}

const DocListRow* DocListModel::row_at(int row) const {
    if (row < 0 || row >= static_cast<int>(shown_.size())) return nullptr;
    return &rows_[static_cast<std::size_t>(shown_[static_cast<std::size_t>(row)])];
}

int DocListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int DocListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant DocListModel::data(const QModelIndex& index, int role) const {
    const DocListRow* r = index.isValid() ? row_at(index.row()) : nullptr;
    if (!r || index.column() < 0 || index.column() >= kColumnCount) return {};
    switch (role) {
        case Qt::DisplayRole: {
            const std::string& t = r->cells[static_cast<std::size_t>(index.column())];
            return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
        }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(alignment(kColumns[static_cast<std::size_t>(index.column())].align));
        case Qt::BackgroundRole: return background_brush(r->background);
        case Qt::ForegroundRole:
            if (r->text == RowText::None) return {};
            return text_brush(r->text);
        case InvoiceIdRole: return QString::fromStdString(r->invoice_id);
        case TagsRole: {
            QStringList tags{QString::fromLatin1(background_tag(r->background))};
            if (r->text != RowText::None) tags << QString::fromLatin1(text_tag(r->text));
            return tags;
        }
        case PositionRole: return r->position;
        default: return {};
    }
}

QVariant DocListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
    const ColumnSpec& c = kColumns[static_cast<std::size_t>(section)];
    if (role == Qt::DisplayRole) return QString::fromUtf8(c.caption);
    return {};
}

}  // namespace velmora::backoffice
