#pragma once
// Palette and named style roles. Screens set a role on a widget; the one
// application style sheet gives it its colours and fonts.
#include <QString>

class QWidget;
class QApplication;
class QAbstractItemView;
class QPushButton;
class QTableView;

namespace velmora::ui {

inline constexpr const char* PRIMARY = "#005B99";
inline constexpr const char* ACCENT = "#00AEEF";
inline constexpr const char* BG = "#F5F7FB";
inline constexpr const char* TEXT = "#111827";
inline constexpr const char* WHITE = "#FFFFFF";
inline constexpr const char* RED = "#DC2626";
inline constexpr const char* GREEN = "#16A34A";
inline constexpr const char* TEAL = "#0097A7";
inline constexpr const char* TODAY_BG = "#E0F7FA";
inline constexpr const char* BTN_GREEN = "#2E7D32";
inline constexpr const char* BTN_GRAY = "#455A64";
inline constexpr const char* DISABLED_TEXT = "#9AA5B1";

// Style roles, set as the dynamic property "role" on a widget:
//   "primary", "green", "grey", "danger"        buttons
//   "card"                                       QGroupBox card frame
//   "table"                                      table views (table style)
//   "doclist"                                    the document list's table
//   "header"                                     header bar frame
//   "field_note"                                 grey note under a field
inline constexpr const char* ROLE_PRIMARY = "primary";
inline constexpr const char* ROLE_GREEN = "green";
inline constexpr const char* ROLE_GREY = "grey";
inline constexpr const char* ROLE_DANGER = "danger";
inline constexpr const char* ROLE_CARD = "card";
inline constexpr const char* ROLE_TABLE = "table";
inline constexpr const char* ROLE_DOCLIST = "doclist";
inline constexpr const char* ROLE_FIELD_NOTE = "field_note";

void set_role(QWidget* w, const char* role);
// A push button with the pointing-hand cursor, the object name and the role
// (either left unset when nullptr).
QPushButton* role_button(QWidget* parent, const QString& caption, const char* role,
                         const char* object_name);

// Fusion style plus the application style sheet for the given table zoom.
void apply_theme(QApplication& app, int zoom_level);
// Only the table parts (font size and row height) for a new zoom level.
void apply_table_zoom(QApplication& app, int zoom_level);
int row_height_for_zoom(int level);  // floor(level * 2.4)
// A read-only table view in the program's table style: the "table" role
// (headings in the primary colour, the zoom's font and row height), no grid
// and no row numbers, rows that keep the zoom's height, whole rows selected
// one at a time, left-aligned headings that stay unlit. Callers set column
// widths, a stretched last column or a wider selection after it.
void style_table(QTableView* view);
// True for a view with the "table" or "doclist" role.
bool has_table_role(const QWidget* w);
// The zoom's font and row height on one table view.
void apply_zoom_to_view(QAbstractItemView* view, int zoom_level);
// The zoom of the last apply_theme / apply_table_zoom (11 before either).
int current_table_zoom();

}  // namespace velmora::ui
