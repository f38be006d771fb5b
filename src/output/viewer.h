#pragma once
// The program's own PDF windows: the invoice viewer and the report viewer.
#include <QGraphicsView>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/db.h"

class QGraphicsScene;
class QLabel;
class QPushButton;
class QHBoxLayout;

namespace velmora::output {

// The page area: grey, no frame, vertical scrolling only; a wheel notch
// scrolls a tenth of the visible height.
class PdfCanvas : public QGraphicsView {
    Q_OBJECT
public:
    explicit PdfCanvas(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* e) override;
};

class PdfViewerWindow : public QWidget {
    Q_OBJECT
public:
    enum class Kind { invoice, report };
    // Print action: path, printer name, copies, window.
    using PrintFunction = std::function<void(const std::string&, const std::string&, int, QWidget*)>;

    struct PageFrame {
        QRect image;  // where the page image stands on the canvas
        double zoom;
    };

    // invoice: `printer_setting` is used for printing. report: `db` is read
    // for the printer setting each time Print is pressed.
    PdfViewerWindow(Kind kind, const std::string& pdf_path, const QString& title,
                    const nlohmann::ordered_json& printer_setting, store::Db* db, bool auto_print,
                    QWidget* parent);

    // Renders every page now (the timers call this).
    void render_pages();
    // Runs the Print button's action.
    void print();

    void set_print_function(PrintFunction f) { print_fn_ = std::move(f); }

    const std::vector<PageFrame>& page_frames() const { return frames_; }
    QRectF scroll_region() const;
    PdfCanvas* canvas() const { return canvas_; }
    int render_count() const { return renders_; }
    int page_count() const { return pages_; }
    QString error_text() const { return error_; }
    QPushButton* print_button() const { return print_btn_; }
    QPushButton* prev_button() const { return prev_btn_; }
    QPushButton* next_button() const { return next_btn_; }
    QLabel* page_label() const { return page_label_; }
    int current_page() const { return current_page_; }  // 1-based, 0 before rendering
    void go_to_page(int page);                            // 1-based

protected:
    bool eventFilter(QObject* obj, QEvent* e) override;

private:
    void update_page_label();

    Kind kind_;
    std::string path_;
    nlohmann::ordered_json printer_setting_;
    store::Db* db_;
    bool auto_print_;
    bool auto_printed_ = false;
    PrintFunction print_fn_;

    PdfCanvas* canvas_ = nullptr;
    QGraphicsScene* scene_ = nullptr;
    QHBoxLayout* toolbar_ = nullptr;
    QPushButton* print_btn_ = nullptr;
    QPushButton* prev_btn_ = nullptr;
    QPushButton* next_btn_ = nullptr;
    QLabel* page_label_ = nullptr;
    QTimer resize_timer_;
    std::vector<PageFrame> frames_;
    int renders_ = 0;
    int pages_ = 0;
    int current_page_ = 0;
    QString error_;
};

// Regenerates the document's PDF in inv_dir and opens the invoice viewer
// without automatic printing. nullptr when the document does not exist
// (silently) or its PDF could not be made (error box).
PdfViewerWindow* _open_pdf_for_invoice(QWidget* parent, store::Db& db, const std::string& inv_dir,
                                       const std::string& invoice_id);

// The same for the document open in the entry form; nothing when none is.
PdfViewerWindow* _open_selected_pdf(QWidget* parent, store::Db& db, const std::string& inv_dir,
                                    const std::string& selected_invoice_id);

PdfViewerWindow* _show_pdf_viewer(QWidget* parent, const std::string& pdf_path,
                                  const nlohmann::ordered_json& printer_setting, bool auto_print = false);

PdfViewerWindow* _show_report_viewer(QWidget* parent, store::Db& db, const std::string& pdf_path,
                                     const QString& title = QStringLiteral("Report"));

}  // namespace velmora::output
