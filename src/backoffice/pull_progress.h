#pragma once
// The window shown while everything is downloaded again: how many events
// have been applied so far, so a long pull does not look like a hang.
#include <QDialog>
#include <cstddef>

class QLabel;

namespace velmora::backoffice {

class PullProgressDialog final : public QDialog {
    Q_OBJECT

public:
    explicit PullProgressDialog(QWidget* parent = nullptr);

    void set_progress(std::size_t applied);
    // Ends the window (its close button does nothing before).
    void finish();
    QString text() const;

protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    QLabel* label_ = nullptr;
    bool finished_ = false;
};

}  // namespace velmora::backoffice
