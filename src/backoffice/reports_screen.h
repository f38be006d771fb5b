#pragma once
// The reports screen ("reports"): two dates and the six report buttons.
#include <QPointer>
#include <map>

#include "backoffice/report_data.h"
#include "output/viewer.h"
#include "ui/screen.h"

class QLineEdit;
class QPushButton;

namespace velmora::backoffice {

class ReportsScreen final : public ui::Screen {
    Q_OBJECT

public:
    ReportsScreen(ui::Host& app, QWidget* parent = nullptr);

    void on_show(const QVariantMap& kwargs) override;
    void _on_show_reports();

    // Checks the dates, writes the report and opens its viewer; answers
    // through the dialog seam otherwise.
    void _generate_report(ReportId id);

    QLineEdit* begin_entry() const { return begin_; }
    QLineEdit* end_entry() const { return end_; }
    QPushButton* report_button(ReportId id) const { return buttons_.at(id); }
    // The viewer opened by the last report, while it is open.
    output::PdfViewerWindow* last_viewer() const { return viewer_; }

private:
    QLineEdit* begin_ = nullptr;
    QLineEdit* end_ = nullptr;
    std::map<ReportId, QPushButton*> buttons_;
    QPointer<output::PdfViewerWindow> viewer_;
};

}  // namespace velmora::backoffice
