#pragma once
// Text fields with leave, key-release and click hooks, and the program-wide
// Return rule.
#include <QLineEdit>
#include <functional>

class QEvent;
class QObject;

namespace velmora::ui {

// What a key did to an entry's text, told at its release.
enum class KeyEdit { None, Inserted, Removed };

// A single-line entry with leave, key-press, key-release and click hooks; `upper`
// fields turn their text into upper case on every change (typed, pasted or
// set), keeping the cursor where it was.
class FieldEdit : public QLineEdit {
public:
    explicit FieldEdit(bool upper, QWidget* parent = nullptr);

    std::function<void()> on_leave;
    // Before the entry sees the key; true takes the key from it.
    std::function<bool(QKeyEvent*)> on_key_press;
    // Removed: Backspace, Delete, cut and the like, or any key that left the
    // text shorter without typing a character.
    std::function<void(KeyEdit)> on_key_release;
    std::function<void()> on_click;

protected:
    void focusOutEvent(QFocusEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    KeyEdit last_edit_ = KeyEdit::None;
};

// Return in a single-line entry (not a drop-down's, not a spin box's) runs
// the entry's own Return handlers (its returnPressed connections), then moves
// the focus to the next widget; the key goes no further. Installed once on
// the application; later calls do nothing.
void install_return_rule();

// The next widget in focus order that takes Tab focus, in the same window.
QWidget* next_focus_widget(QWidget* from);

}  // namespace velmora::ui
