#pragma once
// Small widget helpers shared by the master windows.
#include <QFont>
#include <QString>

#include <string>
#include <vector>

#include "master/master_data.h"

class QAbstractItemModel;
class QGroupBox;
class QLabel;
class QPushButton;
class QTableView;
class QWidget;

namespace velmora::master {

QFont helvetica(int points, bool bold = false);
inline QString qs(const std::string& s) { return QString::fromStdString(s); }
// Width of a text entry or label of `chars` average characters.
int char_width(const QWidget* w, int chars);
QPushButton* make_button(QWidget* parent, const QString& caption, const char* role,
                         const char* object_name);
QGroupBox* make_card(QWidget* parent, const QString& title, const char* object_name = nullptr);
QLabel* make_label(QWidget* parent, const QString& text, const QFont& font,
                   const QString& colour = QString(), const char* object_name = nullptr);
// A read-only table in the program's table style with the given columns.
QTableView* make_table(QWidget* parent, const char* object_name, QAbstractItemModel* model,
                       const std::vector<TableColumn>& columns);

}  // namespace velmora::master
