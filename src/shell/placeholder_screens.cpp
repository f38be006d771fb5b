#include "shell/placeholder_screens.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/app.h"
#include "shell/theme.h"

namespace velmora::shell {

namespace {

QPushButton* bar_button(QWidget* parent, QHBoxLayout* row, const QString& caption,
                        const char* role, const char* object_name) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(object_name));
    b->setCursor(Qt::PointingHandCursor);
    set_role(b, role);
    row->addWidget(b);
    return b;
}

}  // namespace

EmptyScreen::EmptyScreen(App& app, const std::string& name, QWidget* parent) : Screen(app, parent) {
    setObjectName(QString::fromStdString(name));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    app.make_header(this);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(8, 8, 8, 8);
    auto* home = bar_button(this, row, QStringLiteral("◀  BACK"), ROLE_GREY, "_btn_home");
    row->addStretch(1);
    v->addLayout(row);
    v->addStretch(1);
    QObject::connect(home, &QPushButton::clicked, this, [&app] { app.show_screen("doc_list"); });
}

QWidget* make_doc_list_button_bar(App& app, QWidget* parent, std::function<void()> on_logout,
                                  std::function<void()> on_show_all) {
    auto* bar = new QFrame(parent);
    bar->setObjectName(QStringLiteral("_dl_button_bar"));
    set_role(bar, "buttonbar");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(6);

    auto show = [&app](const char* name) { return [&app, name] { app.show_screen(name); }; };
    auto* b_new = bar_button(bar, row, QStringLiteral("NEW ESTIMATE"), ROLE_GREEN, "_dl_btn_new");
    QObject::connect(b_new, &QPushButton::clicked, bar, show("estimate_entry"));
    auto* b_all = bar_button(bar, row, QStringLiteral("SHOW ALL"), ROLE_GREY, "_dl_btn_show_all");
    if (on_show_all) {
        QObject::connect(b_all, &QPushButton::clicked, bar, std::move(on_show_all));
    } else {
        b_all->setEnabled(false);  // nothing to filter in an empty frame
    }
    auto* b_acc = bar_button(bar, row, QStringLiteral("ACCOUNTS"), ROLE_GREY, "_dl_btn_accounts");
    QObject::connect(b_acc, &QPushButton::clicked, bar, show("account_setup"));
    auto* b_cus = bar_button(bar, row, QStringLiteral("CUSTOMERS"), ROLE_GREY, "_dl_btn_customers");
    QObject::connect(b_cus, &QPushButton::clicked, bar, show("customers"));
    auto* b_rep = bar_button(bar, row, QStringLiteral("REPORTS"), ROLE_GREY, "_dl_btn_reports");
    QObject::connect(b_rep, &QPushButton::clicked, bar, show("reports"));
    auto* b_set = bar_button(bar, row, QStringLiteral("SYSTEM SETUP"), ROLE_GREY, "_dl_btn_settings");
    QObject::connect(b_set, &QPushButton::clicked, bar, show("settings"));
    auto* b_out = bar_button(bar, row, QStringLiteral("LOGOUT"), ROLE_DANGER, "_dl_btn_logout");
    if (on_logout) {
        QObject::connect(b_out, &QPushButton::clicked, bar, std::move(on_logout));
    } else {
        b_out->setEnabled(false);
    }
    if (app.is_master()) {
        auto* b_adm = bar_button(bar, row, QStringLiteral("⚙ ADMIN BACKEND"), ROLE_PRIMARY,
                                 "_dl_btn_admin");
        QObject::connect(b_adm, &QPushButton::clicked, bar, show("master"));
    }
    row->addStretch(1);
    return bar;
}

DocListFrame::DocListFrame(App& app, QWidget* parent) : Screen(app, parent) {
    setObjectName(QStringLiteral("doc_list"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    app.make_header(this);
    v->addStretch(1);
    v->addWidget(make_doc_list_button_bar(app, this));
}

void DocListFrame::on_show(const QVariantMap&) { app_._update_sync_status(); }

}  // namespace velmora::shell
