#pragma once
// The "Sync / Account" page of the settings screen: status, sign-in and
// sign-out, the re-pull, and the two clearing actions.
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <string>
#include <thread>

#include "backoffice/pull_progress.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velmora::ui {
class Host;
}

namespace velmora::shell {
class App;
}

namespace velmora::store {
class Db;
}

namespace velmora::sync {
struct ClearEventsResult;
}

namespace velmora::backoffice {

class RejectedEventsDialog;



class SyncPage final : public QWidget {
    Q_OBJECT

public:
    SyncPage(ui::Host& app, QWidget* parent = nullptr);
    ~SyncPage() override;

    void sign_in();
    void sign_out();
    void force_repull();
    void clear_server_data();
    void clear_local_database();
    // The count of changes the service refused, and their list; the pushes
    // it refused as a whole (the engine's count).
    void refresh_rejected();
    RejectedEventsDialog* show_rejected();

    // A pull from zero under way on its thread (its progress window open).
    bool pulling() const { return pulling_; }
    // Waits for the page's threads: the pull from zero and the server clear.
    void wait_background();

    QLabel* status_label() const { return status_; }
    QLabel* message_label() const { return msg_; }
    QLabel* rejected_label() const { return rejected_; }
    QLabel* request_refused_label() const { return request_refused_; }
    QLineEdit* user_entry() const { return user_; }
    QLineEdit* password_entry() const { return pass_; }
    PullProgressDialog* progress_dialog() const { return progress_; }
    // What the progress window said last (kept after it closed).
    const QString& last_progress() const { return last_progress_; }

private:
    void build_rejected_row(QVBoxLayout* page);
    store::Db& app_db();
    void show_message(const QString& text, bool info);
    // Pull from zero on a thread with a progress window; `after_switch`:
    // the first pull after another company signed in (its own boxes).
    void start_pull_from_zero(bool after_switch);
    void finish_pull(bool ok, const std::string& error, bool after_switch);
    void finish_clear_server(const sync::ClearEventsResult& r);

    ui::Host& app_;
    QLabel* status_ = nullptr;
    QLineEdit* user_ = nullptr;
    QLineEdit* pass_ = nullptr;
    QLabel* msg_ = nullptr;
    QLabel* rejected_ = nullptr;
    QLabel* request_refused_ = nullptr;
    QPointer<PullProgressDialog> progress_;
    QString last_progress_;
    bool pulling_ = false;
    std::thread worker_;
    // The operator's clear of the server: its button waits while it runs.
    QPushButton* clear_server_ = nullptr;
    bool clearing_server_ = false;
    std::thread server_call_;
};

// Builds the page into the frame it is given.
SyncPage* _build_sync_settings(QWidget* frame, ui::Host& app);

}  // namespace velmora::backoffice
