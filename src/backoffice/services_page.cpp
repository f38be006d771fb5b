#include "backoffice/services_page.h"

#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "backoffice/settings_frame.h"
#include "ui/dialogs.h"
#include "ui/theme.h"

namespace velmora::backoffice {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// `digit`: the width of one character of the page's font, as on the
// Business Info page.
QLineEdit* entry(QWidget* parent, int digit, int chars, const QString& text, const QString& name) {
    auto* e = new QLineEdit(text, parent);
    e->setObjectName(name);
    e->setFixedWidth(digit * chars + 12);
    return e;
}

}  // namespace

ServicesPage::ServicesPage(store::Db& db, QWidget* parent) : QWidget(parent), db_(db) {
    setObjectName(QStringLiteral("_settings_services"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(20, 10, 20, 10);
    auto* card = new QGroupBox(QStringLiteral("Service Prices"), this);
    ui::set_role(card, ui::ROLE_CARD);
    auto* cv = new QVBoxLayout(card);
    auto* scroll = new QScrollArea(card);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    body_ = new QWidget(scroll);
    auto* body_v = new QVBoxLayout(body_);
    grid_ = new QGridLayout;
    auto* body_h = new QHBoxLayout;
    body_h->addLayout(grid_);
    body_h->addStretch(1);
    body_v->addLayout(body_h);
    body_v->addStretch(1);
    scroll->setWidget(body_);
    cv->addWidget(scroll);
    v->addWidget(card, 1);

    QFont head(QStringLiteral("Helvetica"), 10);
    head.setBold(true);
    const char* headings[] = {"Service Name", "Price $", "Cert Fee $", ""};
    for (int c = 0; c < 4; ++c) {
        auto* l = new QLabel(QString::fromUtf8(headings[c]), body_);
        l->setFont(head);
        grid_->addWidget(l, 0, c);
    }
    rebuild_grid();
}

void ServicesPage::rebuild_grid() {
    // Row 0 (the headings) stays; everything below goes.
    for (int i = grid_->count() - 1; i >= 0; --i) {
        int r = 0, c = 0, rs = 0, cs = 0;
        grid_->getItemPosition(i, &r, &c, &rs, &cs);
        if (r == 0) continue;
        QLayoutItem* item = grid_->takeAt(i);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setObjectName(QString());  // its name goes to the new row
            w->deleteLater();
        }
        delete item;
    }
    rows_.clear();
    new_name_ = new_price_ = new_fee_ = nullptr;
    const int digit = QFontMetrics(font()).horizontalAdvance(QLatin1Char('0'));

    Json list;
    try {
        list = store::get_services(db_);
    } catch (const std::exception& e) {
        list = Json::object();
        report(e);
    }
    int r = 1;
    for (const ServiceRow& sr : service_rows(list)) {
        Row row;
        row.built = sr;
        const QString n = QString::number(r - 1);
        row.name = entry(body_, digit, 24, qs(sr.name_text), QStringLiteral("_svc_name_") + n);
        row.price = entry(body_, digit, 10, qs(sr.price_text), QStringLiteral("_svc_price_") + n);
        row.fee = entry(body_, digit, 10, qs(sr.fee_text), QStringLiteral("_svc_fee_") + n);
        row.remove = new QPushButton(QStringLiteral("✕"), body_);
        row.remove->setObjectName(QStringLiteral("_svc_del_") + n);
        row.remove->setFixedWidth(QFontMetrics(row.remove->font()).horizontalAdvance(QStringLiteral("✕")) + 16);
        grid_->addWidget(row.name, r, 0);
        grid_->addWidget(row.price, r, 1);
        grid_->addWidget(row.fee, r, 2);
        grid_->addWidget(row.remove, r, 3);
        const int index = r - 1;
        connect(row.remove, &QPushButton::clicked, this, [this, index] { delete_row(index); });
        rows_.push_back(row);
        ++r;
    }
    auto* sep = new QFrame(body_);
    sep->setFrameShape(QFrame::HLine);
    sep->setFrameShadow(QFrame::Sunken);
    grid_->addWidget(sep, r++, 0, 1, 4);
    auto* add_label = new QLabel(QStringLiteral("Add new service:"), body_);
    QFont bold = add_label->font();
    bold.setBold(true);
    add_label->setFont(bold);
    grid_->addWidget(add_label, r++, 0, 1, 4);
    new_name_ = entry(body_, digit, 24, QString(), QStringLiteral("_svc_new_name"));
    new_price_ = entry(body_, digit, 10, QString(), QStringLiteral("_svc_new_price"));
    new_fee_ = entry(body_, digit, 10, QString(), QStringLiteral("_svc_new_fee"));
    auto* add = new QPushButton(QStringLiteral("Add Service"), body_);
    add->setObjectName(QStringLiteral("_svc_add"));
    ui::set_role(add, ui::ROLE_PRIMARY);
    grid_->addWidget(new_name_, r, 0);
    grid_->addWidget(new_price_, r, 1);
    grid_->addWidget(new_fee_, r, 2);
    grid_->addWidget(add, r++, 3);
    auto* save = new QPushButton(QStringLiteral("Save Changes"), body_);
    save->setObjectName(QStringLiteral("_svc_save"));
    ui::set_role(save, ui::ROLE_PRIMARY);
    grid_->addWidget(save, r++, 0, 1, 4, Qt::AlignHCenter);
    connect(add, &QPushButton::clicked, this, [this] { add_service_clicked(); });
    connect(save, &QPushButton::clicked, this, [this] { save_changes(); });
}

void ServicesPage::report(const std::exception& e) {
    ui::dialogs().error(this, QStringLiteral("Error"),
                           QStringLiteral("The services could not be stored:\n") + QString::fromUtf8(e.what()));
}

void ServicesPage::delete_row(int index) {
    if (index < 0 || index >= static_cast<int>(rows_.size())) return;
    const ServiceRow built = rows_[static_cast<std::size_t>(index)].built;
    if (!ui::dialogs().ask_yes_no(
            this, QStringLiteral("Delete Service"),
            QStringLiteral("Delete '%1'?\nThis will sync the deletion to all devices.").arg(qs(built.orig_name))))
        return;
    try {
        delete_service(db_, built);
    } catch (const std::exception& e) {
        report(e);
        return;
    }
    rebuild_grid();
}

void ServicesPage::add_service_clicked() {
    const std::string name = new_name_->text().trimmed().toStdString();
    if (name.empty()) {
        ui::dialogs().warning(this, QStringLiteral("Missing"), QStringLiteral("Enter a service name."));
        return;
    }
    try {
        add_service(db_, name, new_price_->text().toStdString(), new_fee_->text().toStdString());
    } catch (const std::exception& e) {
        report(e);
        return;
    }
    rebuild_grid();
}

void ServicesPage::save_changes() {
    std::vector<ServiceRow> shown;
    for (const Row& r : rows_) {
        ServiceRow s = r.built;
        s.name_text = r.name->text().toStdString();
        s.price_text = r.price->text().toStdString();
        s.fee_text = r.fee->text().toStdString();
        shown.push_back(std::move(s));
    }
    std::vector<std::string> kept;
    try {
        kept = save_services(db_, shown);
    } catch (const std::exception& e) {
        report(e);
        return;
    }
    QString text = QStringLiteral("Services saved and queued for sync.");
    if (!kept.empty()) {
        QStringList names;
        for (const auto& k : kept) names << qs(k);
        text += QStringLiteral("\n\nAlso kept, received from another device meanwhile: ") +
                names.join(QStringLiteral(", "));
    }
    ui::dialogs().info(this, QStringLiteral("Saved"), text);
    rebuild_grid();
}

ServicesPage* _build_services_settings(QWidget* frame, store::Db& db) {
    return fill_settings_frame(frame, new ServicesPage(db, frame));
}

}  // namespace velmora::backoffice
