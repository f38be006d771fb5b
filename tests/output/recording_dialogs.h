/*
 * Stands in for the program's dialogs so that a test does not wait for a person. Errors, warnings
 * and notices are appended in order to one list; questions get a yes and prompts for text or files
 * come back empty, none of them recorded. The scoped variant registers itself when built and
 * unregisters when destroyed.
 */
#pragma once
// Records every message box instead of showing it.
#include <QString>
#include <vector>

#include "ui/dialogs.h"

namespace velmora::output::testing {

struct RecordingDialogs : ui::Dialogs {
    struct Message {
        QString kind, title, text;
    };
    std::vector<Message> messages;
    void error(QWidget*, const QString& t, const QString& x) override { messages.push_back({"error", t, x}); }
    void warning(QWidget*, const QString& t, const QString& x) override { messages.push_back({"warning", t, x}); }
    void info(QWidget*, const QString& t, const QString& x) override { messages.push_back({"info", t, x}); }
    bool ask_yes_no(QWidget*, const QString&, const QString&, bool) override { return true; }
    bool ask_yes_no_warning(QWidget*, const QString&, const QString&) override { return true; }
    std::optional<QString> ask_text(QWidget*, const QString&, const QString&, bool, const QString&) override {
        return std::nullopt;
    }
    QString open_file(QWidget*, const QString&, const QString&) override { return {}; }
    QString save_file(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
};

// Installs itself for the scope.
struct ScopedDialogs : RecordingDialogs {
    // Scopes do not nest: the end of an inner one sets null instead of the outer one.
    ScopedDialogs() { ui::set_dialogs(this); }
    ~ScopedDialogs() override { ui::set_dialogs(nullptr); }
};

}  // namespace velmora::output::testing
