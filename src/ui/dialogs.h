#pragma once
// Every message box, question, text prompt and open-file dialog goes through
// this seam, so tests can script the answers and check the texts.
#include <QString>
#include <optional>

class QWidget;

namespace velmora::ui {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void info(QWidget* parent, const QString& title, const QString& text) = 0;
    // Yes/no question with the question icon; default_yes picks the button
    // that Return presses.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                            bool default_yes = true) = 0;
    // The same question with the warning icon and No as the default, for what
    // cannot be undone. Each implementation gives its own, so none shows such
    // a question as a plain one.
    virtual bool ask_yes_no_warning(QWidget* parent, const QString& title, const QString& text) = 0;
    // Text prompt; std::nullopt when cancelled.
    virtual std::optional<QString> ask_text(QWidget* parent, const QString& title,
                                            const QString& label, bool masked = false,
                                            const QString& initial = QString()) = 0;
    // Open-file dialog; the empty text when cancelled. filter in Qt's form,
    // e.g. "Images (*.png *.jpg);;All files (*)".
    virtual QString open_file(QWidget* parent, const QString& title, const QString& filter) = 0;
    // Save-file dialog; the empty text when cancelled.
    virtual QString save_file(QWidget* parent, const QString& title, const QString& suggested,
                              const QString& filter) = 0;
};

// Qt's standard dialogs.
class QtDialogs final : public Dialogs {
public:
    void error(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void info(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                    bool default_yes = true) override;
    bool ask_yes_no_warning(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                    bool masked = false, const QString& initial = QString()) override;
    QString open_file(QWidget* parent, const QString& title, const QString& filter) override;
    QString save_file(QWidget* parent, const QString& title, const QString& suggested,
                      const QString& filter) override;
};

// The process-wide seam; QtDialogs until a test installs its own.
Dialogs& dialogs();
void set_dialogs(Dialogs* d);  // nullptr restores QtDialogs

}  // namespace velmora::ui
