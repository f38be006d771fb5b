/*
 * Adds hooks to a line edit and gives Return one meaning across the program. A key press compares
 * the text before and after the base class handles it and stores the result in last_edit_, which
 * the next key release reports and clears. The Return rule filters events at the application, so
 * once it is installed an ordinary entry never gets Return in keyPressEvent.
 */
#include "ui/fields.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>

namespace velmora::ui {

FieldEdit::FieldEdit(bool upper, QWidget* parent) : QLineEdit(parent) {
    if (upper) {
        connect(this, &QLineEdit::textChanged, this, [this](const QString& t) {
            const QString up = t.toUpper();
            if (up == t) return;
            // Read before setText, which moves the cursor to the end. setText also emits
            // textChanged again, and the equality test above ends that second round.
            const int pos = cursorPosition();
            setText(up);
            setCursorPosition(std::min<int>(pos, static_cast<int>(up.size())));
        });
    }
}

void FieldEdit::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    // A context menu over the field is not leaving it.
    if (e->reason() != Qt::PopupFocusReason && on_leave) on_leave();
}

namespace {
bool removes_text(QKeyEvent* e) {
    if (e->key() == Qt::Key_Backspace || e->key() == Qt::Key_Delete) return true;
    for (auto k : {QKeySequence::Cut, QKeySequence::Delete, QKeySequence::Backspace,
                   QKeySequence::DeleteStartOfWord, QKeySequence::DeleteEndOfWord,
                   QKeySequence::DeleteEndOfLine, QKeySequence::DeleteCompleteLine})
        if (e->matches(k)) return true;
    return false;
}
}  // namespace

void FieldEdit::keyPressEvent(QKeyEvent* e) {
    // A key taken by the hook never reaches the entry, so its release must report None.
    if (on_key_press && on_key_press(e)) {
        e->accept();
        last_edit_ = KeyEdit::None;
        return;
    }
    const QString before = text();
    QLineEdit::keyPressEvent(e);
    const QString after = text();
    // Typing one letter over three selected ones shortens the text but still counts as Inserted,
    // because the key carries a character.
    if (after == before)
        last_edit_ = KeyEdit::None;
    else if (removes_text(e) || (e->text().isEmpty() && after.size() < before.size()))
        last_edit_ = KeyEdit::Removed;
    else
        last_edit_ = KeyEdit::Inserted;
}

void FieldEdit::keyReleaseEvent(QKeyEvent* e) {
    QLineEdit::keyReleaseEvent(e);
    // A modifier's release after the key is told nothing happened.
    const KeyEdit edit = last_edit_;
    last_edit_ = KeyEdit::None;
    if (on_key_release) on_key_release(edit);
}

void FieldEdit::mousePressEvent(QMouseEvent* e) {
    QLineEdit::mousePressEvent(e);
    if (e->button() == Qt::LeftButton && on_click) on_click();
}

QWidget* next_focus_widget(QWidget* from) {
    QWidget* win = from->window();
    // The focus chain is a ring, so coming back to the start means no other widget qualifies.
    for (QWidget* w = from->nextInFocusChain(); w && w != from; w = w->nextInFocusChain()) {
        if (w->window() != win || w->focusProxy()) continue;
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || !w->isVisibleTo(win)) continue;
        return w;
    }
    return nullptr;
}

namespace {

class ReturnRule final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override {
        if (ev->type() != QEvent::KeyPress) return false;
        auto* ke = static_cast<QKeyEvent*>(ev);
        if (ke->key() != Qt::Key_Return && ke->key() != Qt::Key_Enter) return false;
        auto* le = qobject_cast<QLineEdit*>(obj);
        if (!le) return false;
        QWidget* parent = le->parentWidget();
        if (qobject_cast<QComboBox*>(parent) || qobject_cast<QAbstractSpinBox*>(parent)) return false;
        // A returnPressed handler may delete the entry or hide its screen; the focus moves on only
        // if it is still there and visible.
        QPointer<QLineEdit> guard(le);
        Q_EMIT le->returnPressed();
        if (guard && guard->isVisible()) {
            if (QWidget* next = next_focus_widget(guard)) next->setFocus(Qt::TabFocusReason);
        }
        return true;
    }
};

}  // namespace

void install_return_rule() {
    static QPointer<QObject> installed;
    // The rule belongs to the application and dies with it; the QPointer then turns null, so a
    // later application gets its own.
    if (installed || !qApp) return;
    auto* rule = new ReturnRule(qApp);
    qApp->installEventFilter(rule);
    installed = rule;
}

}  // namespace velmora::ui
