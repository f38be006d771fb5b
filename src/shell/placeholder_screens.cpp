/*
 * Builds two bare screens on a vertical layout without margins. The layout is installed before
 * app.make_header gets the screen, and the remaining parts are added after that call. The screens
 * keep a reference to App, which has to outlive them.
 */
#include "shell/placeholder_screens.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "backoffice/doc_list_bar.h"
#include "shell/app.h"
#include "ui/theme.h"

namespace velmora::shell {

EmptyScreen::EmptyScreen(App& app, const std::string& name, QWidget* parent) : Screen(app, parent) {
    setObjectName(QString::fromStdString(name));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    app.make_header(this);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(8, 8, 8, 8);
    auto* home = ui::role_button(this, QStringLiteral("◀  BACK"), ui::ROLE_GREY, "_btn_home");
    row->addWidget(home);
    row->addStretch(1);
    v->addLayout(row);
    v->addStretch(1);
    // With the screen as context, the connection ends when the screen is destroyed.
    QObject::connect(home, &QPushButton::clicked, this, [&app] { app.show_screen("doc_list"); });
}

DocListFrame::DocListFrame(App& app, QWidget* parent) : Screen(app, parent) {
    setObjectName(QStringLiteral("doc_list"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    app.make_header(this);
    // The stretch stands in for the list and pushes the button bar to the bottom.
    v->addStretch(1);
    v->addWidget(backoffice::make_doc_list_button_bar(app, this));
}

void DocListFrame::on_show(const QVariantMap&) { app_._update_sync_status(); }

}  // namespace velmora::shell
