/*
 * Records a list's selection, current row and scroll position by row id, and puts them back after
 * the rows have changed. Call keep_table_place before the change and restore_table_place after it,
 * with the same id role. The scroll position is restored last, because setting the current row can
 * itself scroll the view.
 */
#include "ui/table_place.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTableView>

namespace velmora::ui {

namespace {

QString id_at(const QTableView* table, int row, int id_role) {
    return table->model()->index(row, 0).data(id_role).toString();
}

}  // namespace

TablePlace keep_table_place(const QTableView* table, int id_role) {
    TablePlace p;
    const QScrollBar* bar = table->verticalScrollBar();
    // A list short enough to need no scrolling has value and maximum both 0, so it counts as being
    // at its end.
    p.at_end = bar->value() >= bar->maximum();
    for (const QModelIndex& i : table->selectionModel()->selectedRows())
        p.selected.push_back(i.data(id_role).toString());
    const QModelIndex cur = table->selectionModel()->currentIndex();
    if (cur.isValid()) p.current = id_at(table, cur.row(), id_role);
    const int top = table->rowAt(0);
    // rowAt gives -1 when no row lies at the upper edge, as in an empty list; top then stays
    // empty.
    if (top >= 0) {
        p.top = id_at(table, top, id_role);
        p.top_offset = table->rowViewportPosition(top);
    }
    return p;
}

void restore_table_place(QTableView* table, int id_role, const TablePlace& place,
                         const std::function<int(const QString&)>& row_of) {
    QItemSelectionModel* sel = table->selectionModel();
    const QAbstractItemModel* model = table->model();
    const int columns = model->columnCount();
    auto row_index = [&](int row) { return model->index(row, 0); };

    // Rows moved by the change (taken out and put back) lost their selection.
    bool whole = true;
    for (const QString& id : place.selected) {
        const int row = row_of(id);
        if (row >= 0 && !sel->isRowSelected(row, {})) whole = false;
    }
    // An intact selection is left alone, so no needless selection change is signalled; ids whose
    // rows are gone are skipped.
    if (!whole) {
        QItemSelection s;
        for (const QString& id : place.selected)
            if (const int row = row_of(id); row >= 0)
                s.select(model->index(row, 0), model->index(row, columns - 1));
        sel->select(s, QItemSelectionModel::ClearAndSelect);
    }
    if (!place.current.isEmpty()) {
        const QModelIndex cur = sel->currentIndex();
        if (!cur.isValid() || id_at(table, cur.row(), id_role) != place.current)
            if (const int row = row_of(place.current); row >= 0)
                sel->setCurrentIndex(row_index(row), QItemSelectionModel::NoUpdate);
    }

    // The scroll range follows the new row count only once laid out.
    table->doItemsLayout();
    if (place.at_end) {
        table->scrollToBottom();
        return;
    }
    if (place.top.isEmpty()) return;
    const int row = row_of(place.top);
    if (row < 0) return;  // the first row in view is gone: the bar stays where it was
    QScrollBar* bar = table->verticalScrollBar();
    // Per item, the bar counts rows; per pixel, it counts pixels. A row starting at 260 with an
    // offset of -5 needs 265 to be cut off as before.
    if (table->verticalScrollMode() == QAbstractItemView::ScrollPerItem)
        bar->setValue(row);
    else
        bar->setValue(table->verticalHeader()->sectionPosition(row) - place.top_offset);
}

}  // namespace velmora::ui
