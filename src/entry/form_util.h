#pragma once
// Small helpers shared by the files of the entry form (not for other screens).
#include <QComboBox>
#include <QEvent>
#include <QObject>
#include <QFontMetrics>
#include <QLineEdit>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>

#include "documents/doc_store.h"
#include "store/records.h"

namespace velmora::entry::form {

using Json = nlohmann::ordered_json;

inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline std::string ss(const QString& s) { return s.toStdString(); }

inline std::string jtext(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

inline std::int64_t jint(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return 0;
    return it->is_number_integer() ? it->get<std::int64_t>()
                                   : static_cast<std::int64_t>(it->get<double>());
}

inline int char_width(const QWidget* w, int n) {
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * n + 10;
}

inline bool blank(const QLineEdit* e) { return store::trim(ss(e->text())).empty(); }

// The fill rule: only into a blank field, only a non-empty value.
inline void fill(QLineEdit* e, const std::string& value) {
    if (blank(e) && !value.empty()) e->setText(qs(value));
}

inline const char* const kMethods[] = {"CASH", "VISA", "MASTERCARD", "DISCOVER", "AMEX", "CHECK", "CHARGE"};
inline constexpr int kMethodCount = 7;
inline constexpr int kResultCount = 3;

// A read-only drop-down shows only its entries, so a value of an edited line
// that is none of the first `base` entries is added after them; an empty one
// leaves nothing chosen.
inline void select_value(QComboBox* box, int base, const QString& value) {
    while (box->count() > base) box->removeItem(box->count() - 1);
    if (value.isEmpty()) {
        box->setCurrentIndex(-1);
        return;
    }
    int i = box->findText(value);
    if (i < 0) {
        box->addItem(value);
        i = box->count() - 1;
    }
    box->setCurrentIndex(i);
}

// Hands the events of one watched widget to `fn`; true from `fn` stops the
// event there.
class EventWatcher final : public QObject {
public:
    EventWatcher(QObject* watched, std::function<bool(QEvent*)> fn) : QObject(watched), fn_(std::move(fn)) {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override { return fn_(e); }

private:
    std::function<bool(QEvent*)> fn_;
};

}  // namespace velmora::entry::form
