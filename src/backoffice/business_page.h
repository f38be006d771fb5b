#pragma once
// The "Business Info" page of the settings screen.
#include <QWidget>

#include "store/db.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace velmora::backoffice {

class BusinessPage final : public QWidget {
    Q_OBJECT

public:
    BusinessPage(store::Db& db, QWidget* parent = nullptr);

    void browse_logo();
    void save();

    QLineEdit* field(const char* key) const;  // record field name, or "logo_path"
    QPlainTextEdit* notice() const { return notice_; }
    QLabel* logo_notice() const { return logo_note_; }

private:
    static bool readable_image(const QString& path);
    void refuse_logo(const QString& path);

    store::Db& db_;
    QLineEdit* logo_ = nullptr;
    QLabel* logo_note_ = nullptr;
    QPlainTextEdit* notice_ = nullptr;
};

// Builds the page into the frame it is given.
BusinessPage* _build_business_settings(QWidget* frame, store::Db& db);

}  // namespace velmora::backoffice
