/*
 * Shows the stored business details as an editable form and writes them back on Save. The
 * constructor reads the settings once into a BusinessForm and fills the entries from it; save()
 * collects the entries into a new BusinessForm and stores the record made from that. One table of
 * captions, keys and member pointers drives both directions for the single-line fields, while the
 * logo path and the notice are handled separately. A new logo path is checked to be a readable
 * image, whether it was browsed for or typed.
 */
#include "backoffice/business_page.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "backoffice/settings_data.h"
#include "backoffice/settings_frame.h"
#include "ui/dialogs.h"
#include "ui/theme.h"

namespace velmora::backoffice {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Ties an entry to the BusinessForm member it edits. The constructor reads through the member
// pointer and save() writes through it, so a row added to kGrid is both shown and collected.
struct GridField {
    const char* caption;
    const char* key;
    std::string BusinessForm::*member;
};
const GridField kGrid[] = {
    {"Business Name", "name", &BusinessForm::name},
    {"Address Line 1", "address_line1", &BusinessForm::address_line1},
    {"Address Line 2", "address_line2", &BusinessForm::address_line2},
    {"Phone", "phone", &BusinessForm::phone},
    {"Email", "email", &BusinessForm::email},
    {"ARD #", "ard", &BusinessForm::ard},
    {"Credit Card Fee $", "card_fee", &BusinessForm::card_fee},
};

QString primary_style() { return QStringLiteral("color: %1;").arg(QLatin1String(ui::PRIMARY)); }

}  // namespace

// The page keeps a reference to the database and uses it again in save(), so the database must
// outlive the page.
BusinessPage::BusinessPage(store::Db& db, QWidget* parent) : QWidget(parent), db_(db) {
    setObjectName(QStringLiteral("_settings_business"));
    const BusinessForm form = business_form(store::get_business_settings(db_));

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(20, 20, 20, 20);
    auto* card = new QGroupBox(QStringLiteral("Business Info"), this);
    ui::set_role(card, ui::ROLE_CARD);
    auto* grid = new QGridLayout(card);
    // Room for 36 digits in the page's font plus 12 pixels: with a 7 pixel digit that is 264. The
    // logo entry shares this width so that the column lines up.
    const int width = QFontMetrics(font()).horizontalAdvance(QLatin1Char('0')) * 36 + 12;
    int row = 0;
    for (const GridField& g : kGrid) {
        auto* l = new QLabel(QString::fromUtf8(g.caption) + QLatin1Char(':'), card);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* e = new QLineEdit(qs(form.*g.member), card);
        // field() finds the entry by this name, so both must build it in the same way.
        e->setObjectName(QStringLiteral("_biz_") + QLatin1String(g.key));
        e->setFixedWidth(width);
        grid->addWidget(l, row, 0);
        grid->addWidget(e, row, 1, Qt::AlignLeft);
        ++row;
    }
    auto* ll = new QLabel(QStringLiteral("Logo File:"), card);
    ll->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    logo_ = new QLineEdit(qs(form.logo_path), card);
    logo_->setObjectName(QStringLiteral("_biz_logo_path"));
    logo_->setFixedWidth(width);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), card);
    browse->setObjectName(QStringLiteral("_biz_browse"));
    grid->addWidget(ll, row, 0);
    grid->addWidget(logo_, row, 1, Qt::AlignLeft);
    grid->addWidget(browse, row, 2, Qt::AlignLeft);
    ++row;
    logo_note_ = new QLabel(QStringLiteral("This logo will be printed on invoices."), card);
    logo_note_->setObjectName(QStringLiteral("_biz_logo_note"));
    logo_note_->setStyleSheet(primary_style());
    grid->addWidget(logo_note_, row, 1, 1, 2);
    // The empty column 3 takes the spare width, which keeps captions, entries and the Browse
    // button together on the left.
    grid->setColumnStretch(3, 1);
    v->addWidget(card);

    auto* ncard = new QGroupBox(QStringLiteral("Invoice Notice"), this);
    ui::set_role(ncard, ui::ROLE_CARD);
    auto* nv = new QVBoxLayout(ncard);
    // The placeholder is edited and stored as plain text; this page does not replace it with the
    // name.
    auto* hint = new QLabel(QStringLiteral("Use {business_name} where the business name should appear."), ncard);
    hint->setStyleSheet(primary_style());
    nv->addWidget(hint);
    notice_ = new QPlainTextEdit(ncard);
    notice_->setObjectName(QStringLiteral("_biz_notice"));
    notice_->setFont(QFont(QStringLiteral("Segoe UI"), 9));
    notice_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    notice_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Measured after setFont, since the minimum size of 80 digits by 9 lines has to follow the
    // notice's own font.
    const QFontMetrics nfm(notice_->font());
    notice_->setMinimumWidth(nfm.horizontalAdvance(QLatin1Char('0')) * 80 + 16);
    notice_->setMinimumHeight(nfm.lineSpacing() * 9 + 12);
    notice_->setPlainText(qs(form.invoice_notice));
    nv->addWidget(notice_, 1);
    v->addWidget(ncard, 1);

    auto* save_btn = new QPushButton(QStringLiteral("Save"), this);
    save_btn->setObjectName(QStringLiteral("_biz_save"));
    ui::set_role(save_btn, ui::ROLE_PRIMARY);
    v->addWidget(save_btn, 0, Qt::AlignHCenter);

    connect(browse, &QPushButton::clicked, this, [this] { browse_logo(); });
    connect(save_btn, &QPushButton::clicked, this, [this] { save(); });
}

// Gives null for a key without a matching line edit. That includes "notice", whose widget is a
// QPlainTextEdit; "logo_path" works because the logo entry's name has the same prefix.
QLineEdit* BusinessPage::field(const char* key) const {
    return findChild<QLineEdit*>(QStringLiteral("_biz_") + QLatin1String(key));
}

void BusinessPage::browse_logo() {
    const QString path = ui::dialogs().open_file(
        this, QStringLiteral("Select Logo"),
        QStringLiteral("Image Files (*.png *.jpg *.jpeg *.gif *.bmp);;All Files (*.*)"));
    // An empty path means no file was chosen, so the entry stays untouched.
    if (path.isEmpty()) return;
    // A file that does not read as an image would print nothing; the entry
    // keeps the logo it had.
    if (!readable_image(path)) {
        refuse_logo(path);
        return;
    }
    // Changes only the entry; the path reaches the database when save() runs.
    logo_->setText(path);
}

// Asks Qt whether the file looks like an image format it supports, without decoding the whole
// picture. A missing file gives false.
bool BusinessPage::readable_image(const QString& path) {
    QImageReader reader(path);
    return reader.canRead();
}

void BusinessPage::refuse_logo(const QString& path) {
    ui::dialogs().warning(this, QStringLiteral("Logo"),
                             QStringLiteral("This file cannot be read as an image:\n") + path +
                                 QStringLiteral("\n\nThe logo stays as it was."));
}

void BusinessPage::save() {
    BusinessForm f;
    // field() cannot give null here, because the constructor made an entry for each key in kGrid.
    for (const GridField& g : kGrid) f.*g.member = field(g.key)->text().toStdString();
    f.logo_path = logo_->text().toStdString();
    f.invoice_notice = notice_->toPlainText().toStdString();
    // Covers both the read of the stored path and the write. If either throws, the error is shown
    // and the entries are not reloaded, so the typed values can be saved again.
    try {
        // A typed path that is no image keeps the stored logo.
        const std::string stored = store::json_text(store::get_business_settings(db_), "logo_path");
        const QString typed = logo_->text().trimmed();
        // An empty entry skips the check, so a logo can be removed. So does an unchanged path,
        // which lets the other fields be saved even when the stored file can no longer be read.
        if (!typed.isEmpty() && typed.toStdString() != stored && !readable_image(typed)) {
            // Refusing the logo does not stop the save: the stored path goes back into the form
            // and the entry, and the other fields are still written below.
            refuse_logo(typed);
            f.logo_path = stored;
            logo_->setText(qs(stored));
        }
        store::set_business_settings(db_, business_record(f));
    } catch (const std::exception& e) {
        ui::dialogs().error(this, QStringLiteral("Error"),
                               QStringLiteral("The business info could not be saved:\n") +
                                   QString::fromUtf8(e.what()));
        return;
    }
    ui::dialogs().info(this, QStringLiteral("Saved"), QStringLiteral("Business info saved."));
}

// The frame becomes the page's parent and so owns it; the caller must not delete the returned
// pointer.
BusinessPage* _build_business_settings(QWidget* frame, store::Db& db) {
    return fill_settings_frame(frame, new BusinessPage(db, frame));
}

}  // namespace velmora::backoffice
