#pragma once
// "Create Account": a new shop account on the service.
#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora::master {

// What "Create" sends, or the error line's text when nothing may be sent.
struct NewAccount {
    std::string company_name, username, password;
};
struct NewAccountCheck {
    std::optional<NewAccount> account;
    std::string error;
};
// Company name and password trimmed, user name trimmed and lower-cased; all
// three needed, the password at least 6 characters.
NewAccountCheck check_new_account(const std::string& company_name, const std::string& username,
                                  const std::string& password);

class CreateAccountDialog final : public QDialog {
    Q_OBJECT

public:
    // `on_created` runs after a successful creation (the dashboard's refresh).
    CreateAccountDialog(QWidget* parent, std::function<void()> on_created);

    void create();
    bool sending() const { return sending_; }

private:
    QLineEdit* company_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* create_btn_ = nullptr;
    std::function<void()> on_created_;
    bool sending_ = false;
};

}  // namespace velmora::master
