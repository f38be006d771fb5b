#pragma once
// Where the clerk is in a list (selected and current rows, the first row in
// view, whether the list sits at its end), kept by the rows' ids across a
// change of the rows, so a refresh the clerk did not ask for moves nothing.
#include <QString>
#include <functional>
#include <vector>

class QTableView;

namespace velmora::ui {

struct TablePlace {
    std::vector<QString> selected;  // ids of the selected rows
    QString current;                // id of the current row
    QString top;                    // id of the first row in view
    int top_offset = 0;             // its top edge in the viewport (pixels, <= 0)
    bool at_end = false;            // scrolled to the last row
};

// `id_role`: the model's role that gives a row's id.
TablePlace keep_table_place(const QTableView* table, int id_role);

// Puts the place back: the selection and current row where they are lost,
// the row that was first in view back at the top (or the end kept in view).
// `row_of` gives the row now showing an id, or -1.
void restore_table_place(QTableView* table, int id_role, const TablePlace& place,
                         const std::function<int(const QString&)>& row_of);

}  // namespace velmora::ui
