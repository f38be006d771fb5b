#include "backoffice/pull_progress.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QVBoxLayout>

namespace velmora::backoffice {

PullProgressDialog::PullProgressDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("_pull_progress"));
    setWindowTitle(QStringLiteral("Downloading"));
    setWindowModality(Qt::ApplicationModal);
    setMinimumWidth(380);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(16, 16, 16, 16);
    label_ = new QLabel(QStringLiteral("Downloading everything from the server…"), this);
    label_->setObjectName(QStringLiteral("_pull_progress_text"));
    v->addWidget(label_);
    auto* bar = new QProgressBar(this);
    bar->setRange(0, 0);  // busy until the end
    v->addWidget(bar);
}

void PullProgressDialog::set_progress(std::size_t applied) {
    static const QLocale en(QLocale::English, QLocale::UnitedStates);
    label_->setText(QStringLiteral("Downloading from the server: %1 events applied so far")
                        .arg(en.toString(static_cast<qulonglong>(applied))));
}

void PullProgressDialog::finish() {
    finished_ = true;
    close();
}

QString PullProgressDialog::text() const { return label_->text(); }

void PullProgressDialog::closeEvent(QCloseEvent* e) {
    if (!finished_) {
        e->ignore();  // the pull cannot be stopped half-way
        return;
    }
    QDialog::closeEvent(e);
}

void PullProgressDialog::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape && !finished_) return;
    QDialog::keyPressEvent(e);
}

}  // namespace velmora::backoffice
