#pragma once
// The customers screen's two windows: the modal edit dialog and the
// read-only profile.
#include <QDialog>
#include <QWidget>
#include <functional>
#include <string>

#include "backoffice/customers_data.h"

class QLabel;
class QLineEdit;
class QTableWidget;

namespace velmora::backoffice {

class CustomerEditDialog final : public QDialog {
    Q_OBJECT

public:
    // Filled from `c`. `on_saved` runs after a successful save, before the
    // dialog closes.
    CustomerEditDialog(store::Db& db, const CustomerRecord& c, std::function<void()> on_saved,
                       QWidget* parent = nullptr);

    // The "Save" button: false (dialog stays open) when nothing was stored.
    bool save();
    void format_phone_entry();

    QLineEdit* entry(const char* field) const;  // "first", "last", ..., "zip"

private:
    store::Db& db_;
    std::string customer_id_;
    std::function<void()> on_saved_;
    QLineEdit* first_ = nullptr;
    QLineEdit* last_ = nullptr;
    QLineEdit* company_ = nullptr;
    QLineEdit* phone_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* city_ = nullptr;
    QLineEdit* state_ = nullptr;
    QLineEdit* zip_ = nullptr;
};

// A maximised, independent window; not refreshed after it opens.
class CustomerProfileWindow final : public QWidget {
    Q_OBJECT

public:
    explicit CustomerProfileWindow(const CustomerProfile& p, QWidget* parent = nullptr);

    QTableWidget* history() const { return history_; }
    QLabel* total_label() const { return total_; }

private:
    QTableWidget* history_ = nullptr;
    QLabel* total_ = nullptr;
};

}  // namespace velmora::backoffice
