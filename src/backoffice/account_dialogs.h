#pragma once
// The two small modal dialogs of the accounts screen.
#include <QDialog>
#include <QString>
#include <functional>

class QLineEdit;
class QPushButton;

namespace velmora::backoffice {

// "Find Account": one entry and "Find" (Return does the same). `on_find`
// gets the typed text; the dialog closes afterwards in any case.
class FindAccountDialog final : public QDialog {
public:
    FindAccountDialog(QWidget* parent, std::function<void(FindAccountDialog&, const QString&)> on_find);
    QLineEdit* entry() const { return entry_; }
    QPushButton* find_button() const { return find_; }

private:
    void find();

    QLineEdit* entry_ = nullptr;
    QPushButton* find_ = nullptr;
    std::function<void(FindAccountDialog&, const QString&)> on_find_;
};

// "Post Payment — {name}": amount and note. `on_save` gets both texts and
// returns whether the payment was taken; the dialog stays open otherwise.
class PaymentDialog final : public QDialog {
public:
    PaymentDialog(QWidget* parent, const QString& name,
                  std::function<bool(PaymentDialog&, const QString&, const QString&)> on_save);
    QLineEdit* amount_entry() const { return amount_; }
    QLineEdit* note_entry() const { return note_; }
    QPushButton* save_button() const { return save_; }

private:
    QLineEdit* amount_ = nullptr;
    QLineEdit* note_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace velmora::backoffice
