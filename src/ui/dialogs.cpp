/*
 * Shows message boxes, questions, prompts and file dialogs through Qt's static calls, each of
 * which blocks until the user answers. Callers reach them through dialogs(), which prefers an
 * installed replacement to the built-in set. The replacement is held as a plain pointer, so its
 * owner must keep it alive until set_dialogs is called with another one or with nullptr.
 */
#include "ui/dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace velmora::ui {

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtDialogs::info(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                           bool default_yes) {
    const auto answer = QMessageBox::question(parent, title, text,
                                              QMessageBox::Yes | QMessageBox::No,
                                              default_yes ? QMessageBox::Yes : QMessageBox::No);
    // Only a press of Yes counts as consent; closing the box gives false.
    return answer == QMessageBox::Yes;
}

bool QtDialogs::ask_yes_no_warning(QWidget* parent, const QString& title, const QString& text) {
    const auto answer = QMessageBox::warning(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                             QMessageBox::No);
    return answer == QMessageBox::Yes;
}

std::optional<QString> QtDialogs::ask_text(QWidget* parent, const QString& title,
                                           const QString& label, bool masked,
                                           const QString& initial) {
    // ok tells a cancelled prompt from an empty text that was accepted; the returned text alone
    // cannot.
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, label,
                                               masked ? QLineEdit::Password : QLineEdit::Normal,
                                               initial, &ok);
    if (!ok) return std::nullopt;
    return text;
}

QString QtDialogs::open_file(QWidget* parent, const QString& title, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}

QString QtDialogs::save_file(QWidget* parent, const QString& title, const QString& suggested,
                             const QString& filter) {
    return QFileDialog::getSaveFileName(parent, title, suggested, filter);
}

namespace {
Dialogs* g_dialogs = nullptr;
}

Dialogs& dialogs() {
    // Built on the first call and kept while a replacement is installed, so nullptr can bring it
    // back.
    static QtDialogs standard;
    return g_dialogs ? *g_dialogs : standard;
}

void set_dialogs(Dialogs* d) { g_dialogs = d; }

}  // namespace velmora::ui
