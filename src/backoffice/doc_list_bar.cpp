/*
 * Builds the row of navigation buttons for the document list as a frame owned by the given parent
 * widget. Buttons go through one helper that creates them and appends them to the layout, so
 * creation order is also left-to-right order. A click either switches the host to a named screen
 * or runs a callback handed in by the caller, and a callback that is missing leaves its button
 * visible but disabled.
 */
#include "backoffice/doc_list_bar.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>

#include "ui/theme.h"

namespace velmora::backoffice {

namespace {

QPushButton* add(QHBoxLayout* row, QWidget* bar, const QString& caption, const char* role,
                 const char* object_name) {
    QPushButton* b = ui::role_button(bar, caption, role, object_name);
    row->addWidget(b);
    return b;
}

}  // namespace

QWidget* make_doc_list_button_bar(ui::Host& app, QWidget* parent, std::function<void()> on_logout,
                                  std::function<void()> on_show_all) {
    auto* bar = new QFrame(parent);
    bar->setObjectName(QStringLiteral("_dl_button_bar"));
    ui::set_role(bar, "buttonbar");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(6);

    // The handler keeps a reference to the host and the bare name pointer, so the host must
    // outlive the bar and the names must be string literals.
    auto show = [&app](const char* name) { return [&app, name] { app.show_screen(name); }; };
    auto* b_new = add(row, bar, QStringLiteral("NEW ESTIMATE"), ui::ROLE_GREEN, "_dl_btn_new");
    // The bar is the context object, so Qt drops the connection when the bar is destroyed.
    QObject::connect(b_new, &QPushButton::clicked, bar, show("estimate_entry"));
    auto* b_all = add(row, bar, QStringLiteral("SHOW ALL"), ui::ROLE_GREY, "_dl_btn_show_all");
    if (on_show_all) {
        QObject::connect(b_all, &QPushButton::clicked, bar, std::move(on_show_all));
    } else {
        b_all->setEnabled(false);  // nothing to filter in an empty frame
    }
    auto* b_acc = add(row, bar, QStringLiteral("ACCOUNTS"), ui::ROLE_GREY, "_dl_btn_accounts");
    QObject::connect(b_acc, &QPushButton::clicked, bar, show("account_setup"));
    auto* b_cus = add(row, bar, QStringLiteral("CUSTOMERS"), ui::ROLE_GREY, "_dl_btn_customers");
    QObject::connect(b_cus, &QPushButton::clicked, bar, show("customers"));
    auto* b_rep = add(row, bar, QStringLiteral("REPORTS"), ui::ROLE_GREY, "_dl_btn_reports");
    QObject::connect(b_rep, &QPushButton::clicked, bar, show("reports"));
    auto* b_set = add(row, bar, QStringLiteral("SYSTEM SETUP"), ui::ROLE_GREY, "_dl_btn_settings");
    QObject::connect(b_set, &QPushButton::clicked, bar, show("settings"));
    auto* b_out = add(row, bar, QStringLiteral("LOGOUT"), ui::ROLE_DANGER, "_dl_btn_logout");
    if (on_logout) {
        QObject::connect(b_out, &QPushButton::clicked, bar, std::move(on_logout));
    } else {
        b_out->setEnabled(false);
    }
    // Checked once while building: a later change of user needs a new bar.
    if (app.is_master()) {
        auto* b_adm = add(row, bar, QStringLiteral("⚙ ADMIN BACKEND"), ui::ROLE_PRIMARY,
                                 "_dl_btn_admin");
        QObject::connect(b_adm, &QPushButton::clicked, bar, show("master"));
    }
    // The trailing stretch takes the spare width and keeps the buttons packed to the left.
    row->addStretch(1);
    return bar;
}

}  // namespace velmora::backoffice
