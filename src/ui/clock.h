#pragma once
// "Today" and "now" come from here so tests can fix the date.
#include <QDate>
#include <QDateTime>

namespace velmora::ui {

class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const { return QDateTime::currentDateTime(); }  // local time
    QDate today() const { return now().date(); }
};

Clock& clock();
void set_clock(Clock* c);  // nullptr restores the system clock

// A clock that stands still at a given local time (tests).
class FixedClock final : public Clock {
public:
    explicit FixedClock(QDateTime t) : t_(std::move(t)) {}
    QDateTime now() const override { return t_; }
    void set(QDateTime t) { t_ = std::move(t); }

private:
    QDateTime t_;
};

}  // namespace velmora::ui
