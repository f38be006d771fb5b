#pragma once
// A list model's shown rows: positions among all the rows it read, ascending,
// the search applied. Shared by the lists that take in pulled changes row by
// row.
#include <QAbstractTableModel>

#include <algorithm>
#include <vector>

namespace velmora::backoffice {

class ShownRowsModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    int shown() const { return static_cast<int>(shown_.size()); }

protected:
    // The row at position `pos` changed without moving: `update` puts the new
    // values in and says whether the search still shows it. The view hears
    // of a changed row, a row hidden or a row shown.
    template <class Update>
    void change_in_place(int pos, int columns, Update update) {
        const auto it = std::lower_bound(shown_.begin(), shown_.end(), pos);
        const int row = static_cast<int>(it - shown_.begin());
        const bool was_shown = it != shown_.end() && *it == pos;
        const bool shown_now = update();
        if (quiet_) {
            // Inside a change of layout: the views hear of it at its end.
            if (was_shown && !shown_now) shown_.erase(shown_.begin() + row);
            if (!was_shown && shown_now) shown_.insert(shown_.begin() + row, pos);
            return;
        }
        if (was_shown && shown_now) {
            Q_EMIT dataChanged(index(row, 0), index(row, columns - 1));
        } else if (was_shown) {
            beginRemoveRows({}, row, row);
            shown_.erase(shown_.begin() + row);
            endRemoveRows();
        } else if (shown_now) {
            beginInsertRows({}, row, row);
            shown_.insert(shown_.begin() + row, pos);
            endInsertRows();
        }
    }

    std::vector<int> shown_;
    // Rows come and go without a signal each (see DocListModel::apply_rows).
    bool quiet_ = false;
};

}  // namespace velmora::backoffice
