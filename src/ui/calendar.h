#pragma once
// The calendar date picker of the entry form and the reports screen.
#include <QDate>
#include <QDialog>
#include <QString>
#include <functional>
#include <optional>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora::ui {

// Anything the picker reads the current text from and writes the chosen
// date into.
class DateTarget {
public:
    virtual ~DateTarget() = default;
    virtual QString text() const = 0;
    virtual void set_text(const QString& t) = 0;
};

// A text entry as target.
class LineEditTarget final : public DateTarget {
public:
    explicit LineEditTarget(QLineEdit* e) : e_(e) {}
    QString text() const override;
    void set_text(const QString& t) override;

private:
    QLineEdit* e_;
};

// A value held elsewhere (the form's document date).
class _VarEntry final : public DateTarget {
public:
    _VarEntry(std::function<QString()> get, std::function<void(const QString&)> set)
        : get_(std::move(get)), set_(std::move(set)) {}
    QString text() const override { return get_(); }
    void set_text(const QString& t) override { set_(t); }

private:
    std::function<QString()> get_;
    std::function<void(const QString&)> set_;
};

// "Select Date": a month grid from Sunday to Saturday with month stepping.
class CalendarDialog final : public QDialog {
public:
    // Opens on the month of `initial` ("YYYY-MM-DD"), else the current month.
    explicit CalendarDialog(const QString& initial, QWidget* parent = nullptr);

    int year() const { return year_; }
    int month() const { return month_; }
    QString heading() const;
    void step(int delta);  // -1: "◀", +1: "▶"
    // The day's button, nullptr outside the shown month.
    QPushButton* day_button(int day) const;
    // Grid cell of a day: week row from 0, column 0 = Sunday; false outside.
    bool day_cell(int day, int& row, int& col) const;
    // Whether the day is drawn as today.
    bool is_today(int day) const;
    QPushButton* prev_button() const { return prev_; }
    QPushButton* next_button() const { return next_; }
    std::optional<QString> chosen() const { return chosen_; }

private:
    void rebuild();

    int year_ = 2000, month_ = 1;
    QDate today_;
    QLabel* heading_ = nullptr;
    QPushButton* prev_ = nullptr;
    QPushButton* next_ = nullptr;
    QWidget* grid_host_ = nullptr;
    QGridLayout* grid_ = nullptr;
    std::optional<QString> chosen_;
};

// Opens the calendar modally on the target; a chosen day replaces the
// target's text, closing otherwise changes nothing.
void _pick_date(QWidget* parent, DateTarget& target);

}  // namespace velmora::ui
