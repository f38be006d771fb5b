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

    // Destroys the rows, reads the list afresh and lays them out again.
    void rebuild_grid();
    void delete_row(int row);
    void add_service_clicked();
    void save_changes();

    struct Row {
        ServiceRow built;  // name and id the row was built from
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
    void report(const std::exception& e);

    store::Db& db_;
    QWidget* body_ = nullptr;  // everything below the headings
    QGridLayout* grid_ = nullptr;
    std::vector<Row> rows_;
    QLineEdit* new_name_ = nullptr;
    QLineEdit* new_price_ = nullptr;
    QLineEdit* new_fee_ = nullptr;
};

ServicesPage* _build_services_settings(QWidget* frame, store::Db& db);

}  // namespace velmora::backoffice
