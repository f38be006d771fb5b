#pragma once
// The "Services" page of the settings screen: the price list grid.
#include <QWidget>
#include <vector>

#include "backoffice/settings_data.h"

class QGridLayout;
class QLineEdit;
class QPushButton;

namespace velmora::backoffice {

class ServicesPage final : public QWidget {
    Q_OBJECT

public:
    ServicesPage(store::Db& db, QWidget* parent = nullptr);

    // Shows the stored list: untouched rows take the stored values, new
    // entries get a row, removed ones lose theirs; a row the clerk typed in
    // keeps the text and what it was built from (Save then tells a change
    // made meanwhile). Run when the screen is shown and after pulls.
    void reload();
    void delete_row(int row);
    void add_service_clicked();
    void save_changes();

    struct Row {
        ServiceRow built;  // the stored entry the row showed
        QLineEdit* name = nullptr;
        QLineEdit* price = nullptr;
        QLineEdit* fee = nullptr;
        QPushButton* remove = nullptr;
    };
    const std::vector<Row>& rows() const { return rows_; }
    QLineEdit* new_name() const { return new_name_; }
    QLineEdit* new_price() const { return new_price_; }
    QLineEdit* new_fee() const { return new_fee_; }

private:
    // keep_typing false: every row shows the stored list (after a save).
    // Throws when the list cannot be read.
    void show_stored(bool keep_typing);
    // A reload a user action asked for: a failure is reported.
    void show_stored_or_report(bool keep_typing);
    Row make_row(const ServiceRow& sr);
    void drop_row(Row& row);
    void lay_out();
    static bool typed_in(const Row& row);
    static ServiceEdit edit_of(const Row& row);
    static void show_values(Row& row, const ServiceRow& sr);
    void report(const std::exception& e);

    store::Db& db_;
    QWidget* body_ = nullptr;  // everything below the headings
    QGridLayout* grid_ = nullptr;
    int digit_ = 8;            // width of one digit of the page's font
    std::vector<Row> rows_;
    Json loaded_;              // the stored list the rows were last matched against
    bool busy_ = false;        // a save or delete is asking: reloads wait for it
    QWidget* separator_ = nullptr;
    QWidget* add_label_ = nullptr;
    QLineEdit* new_name_ = nullptr;
    QLineEdit* new_price_ = nullptr;
    QLineEdit* new_fee_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* save_ = nullptr;
};

ServicesPage* _build_services_settings(QWidget* frame, store::Db& db);

}  // namespace velmora::backoffice
