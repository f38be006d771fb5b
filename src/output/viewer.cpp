/*
 * Shows a PDF in its own window, one image per page stacked in a scrolling scene, and prints it on
 * request. _open_pdf_for_invoice writes a fresh PDF from the database row and opens it, while
 * reports arrive as finished files. The window renders shortly after it is created and again when
 * a resize settles; each render rebuilds the scene and frames_, the list of page rectangles that
 * paging and the page label read. Scroll values and scene coordinates are kept equal, so those two
 * convert between pages and positions by simple arithmetic.
 */
#include "output/viewer.h"

#include <QEvent>
#include <QFileInfo>
#include <QFont>
#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <SQLiteCpp/Statement.h>
#include <algorithm>
#include <cmath>

#include "output/file_names.h"
#include "output/invoice_pdf.h"
#include "output/mupdf_doc.h"
#include "output/print.h"
#include "platform/file_paths.h"
#include "platform/shell_verbs.h"
#include "ui/dialogs.h"
#include "ui/theme.h"
#include "store/settings.h"
#include "store/pdf_files.h"

namespace velmora::output {

using Json = nlohmann::ordered_json;

PdfCanvas::PdfCanvas(QWidget* parent) : QGraphicsView(parent) {
    setBackgroundBrush(QColor(0x88, 0x88, 0x88));
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Keeping this bar on holds the viewport width steady; if it came and went with the content
    // height, a render could cause a resize and so another render.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Top left alignment and a scene starting at 0,0 make the scroll value equal the scene y at
    // the top of the view.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTransformationAnchor(QGraphicsView::NoAnchor);
    setResizeAnchor(QGraphicsView::NoAnchor);
}

void PdfCanvas::wheelEvent(QWheelEvent* e) {
    const int steps = e->angleDelta().y() / 120;  // truncated: small deltas do nothing
    if (steps != 0) {
        // One notch of the wheel is 120 units and moves a tenth of the view, 80 pixels at a height
        // of 800; turning it away from the user gives positive steps and lowers the scroll value.
        const int step = std::max(1, viewport()->height() / 10);
        verticalScrollBar()->setValue(verticalScrollBar()->value() - steps * step);
    }
    e->accept();
}

PdfViewerWindow::PdfViewerWindow(Kind kind, const std::string& pdf_path, const QString& title,
                                 const Json& printer_setting, store::Db* db, bool auto_print, QWidget* parent)
    : QWidget(parent, Qt::Window),
      kind_(kind),
      path_(pdf_path),
      printer_setting_(printer_setting),
      db_(db),
      auto_print_(auto_print),
      print_fn_(&print_pdf) {
    // The window frees itself when closed, so the pointers returned by the functions below are
    // valid only until then.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    if (kind_ == Kind::invoice) resize(680, 900);
    else resize(700, 920);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* bar = new QWidget(this);
    toolbar_ = new QHBoxLayout(bar);
    toolbar_->setContentsMargins(8, 6, 8, 6);
    toolbar_->setSpacing(0);
    print_btn_ = new QPushButton(QStringLiteral("🖨  Print"), bar);
    ui::set_role(print_btn_, ui::ROLE_PRIMARY);
    toolbar_->addWidget(print_btn_);
    // Only the invoice kind gets paging controls; later code checks the kind or the label pointer
    // before using them.
    if (kind_ == Kind::report) {
        toolbar_->addSpacing(4);
        auto* open_btn = new QPushButton(QStringLiteral("Open in System Viewer"), bar);
        toolbar_->addWidget(open_btn);
        toolbar_->addSpacing(4);
        connect(open_btn, &QPushButton::clicked, this, [this] { platform::shell_open(path_); });
    } else {
        toolbar_->addSpacing(8);
        prev_btn_ = new QPushButton(QStringLiteral("◀"), bar);
        page_label_ = new QLabel(QStringLiteral("Page 1 of 1"), bar);
        next_btn_ = new QPushButton(QStringLiteral("▶"), bar);
        toolbar_->addWidget(prev_btn_);
        toolbar_->addSpacing(6);
        toolbar_->addWidget(page_label_);
        toolbar_->addSpacing(6);
        toolbar_->addWidget(next_btn_);
        for (QWidget* w : {static_cast<QWidget*>(prev_btn_), static_cast<QWidget*>(page_label_),
                           static_cast<QWidget*>(next_btn_)}) {
            w->setVisible(false);  // only for documents of several pages
        }
        connect(prev_btn_, &QPushButton::clicked, this, [this] { go_to_page(current_page_ - 1); });
        connect(next_btn_, &QPushButton::clicked, this, [this] { go_to_page(current_page_ + 1); });
    }
    toolbar_->addStretch(1);
    root->addWidget(bar);

    auto* area = new QWidget(this);
    auto* area_layout = new QVBoxLayout(area);
    area_layout->setContentsMargins(8, 0, 8, 8);
    canvas_ = new PdfCanvas(area);
    scene_ = new QGraphicsScene(canvas_);
    canvas_->setScene(scene_);
    area_layout->addWidget(canvas_);
    root->addWidget(area, 1);

    connect(print_btn_, &QPushButton::clicked, this, [this] { print(); });
    connect(canvas_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { update_page_label(); });
    canvas_->viewport()->installEventFilter(this);

    // Each resize restarts the 200 ms wait, so dragging the window edge renders once, after it
    // stops.
    resize_timer_.setSingleShot(true);
    resize_timer_.setInterval(200);
    connect(&resize_timer_, &QTimer::timeout, this, [this] { render_pages(); });

    const bool first_auto = kind_ == Kind::invoice && auto_print_;
    // The first render waits on the event loop so that the window can be shown and laid out first.
    // Passing this as context drops the call if the window is gone by then.
    QTimer::singleShot(kind_ == Kind::invoice ? 100 : 120, this, [this, first_auto] {
        render_pages();
        if (first_auto && !auto_printed_) {
            auto_printed_ = true;
            QTimer::singleShot(400, this, [this] { print(); });
        }
    });
}

bool PdfViewerWindow::eventFilter(QObject* obj, QEvent* e) {
    if (obj == canvas_->viewport() && e->type() == QEvent::Resize) resize_timer_.start();  // restarts
    return QWidget::eventFilter(obj, e);
}

void PdfViewerWindow::render_pages() {
    ++renders_;
    scene_->clear();  // drops the previous images
    frames_.clear();
    error_.clear();
    pages_ = 0;
    int width = canvas_->viewport()->width();
    if (width <= 0) width = kind_ == Kind::invoice ? 660 : 680;
    int y = 10;
    try {
        MuPdfDocument doc(path_);
        pages_ = doc.page_count();
        for (int i = 0; i < pages_; ++i) {
            const QSizeF pts = doc.page_size(i);
            // Fits the page to the view with 10 pixels left on each side, as long as the zoom
            // stays within 1.0 to 2.5: a 612 point page in a 660 pixel view gets 640 / 612, about
            // 1.05.
            const double zoom = std::clamp((width - 20) / pts.width(), 1.0, 2.5);
            auto page = doc.render(i, zoom);
            const QImage& img = page->image();
            const int x = static_cast<int>(std::floor((width - img.width()) / 2.0));
            auto* frame = scene_->addRect(QRectF(x - 2, y - 2, img.width() + 4, img.height() + 4),
                                          QPen(QColor(0xcc, 0xcc, 0xcc)), QBrush(Qt::white));
            frame->setZValue(0);
            auto* pix = scene_->addPixmap(QPixmap::fromImage(img));  // a copy that outlives the render
            pix->setPos(x, y);
            pix->setZValue(1);
            // Holds the image without its 2 pixel border, in scene coordinates and page order.
            frames_.push_back({QRect(x, y, img.width(), img.height()), zoom});
            // The first image is at 10, and pages 800 pixels high follow at 826, 1642 and so on.
            y += img.height() + 16;
        }
        scene_->setSceneRect(0, 0, width, y);
    } catch (const std::exception& ex) {
        // A failure on a later page also removes the pages already drawn, so the message stands
        // alone and frames_ is empty, which turns paging off.
        scene_->clear();
        frames_.clear();
        error_ = kind_ == Kind::invoice ? QStringLiteral("Error rendering PDF: %1").arg(QString::fromStdString(ex.what()))
                                        : QStringLiteral("Error rendering PDF:\n%1").arg(QString::fromStdString(ex.what()));
        auto* t = scene_->addSimpleText(error_, QFont(QStringLiteral("Segoe UI"), 10));
        t->setBrush(Qt::white);
        const QRectF b = t->boundingRect();
        t->setPos(340 - b.width() / 2, 200 - b.height() / 2);
        scene_->setSceneRect(0, 0, width, std::max(400, canvas_->viewport()->height()));
    }
    canvas_->horizontalScrollBar()->setValue(0);
    if (kind_ == Kind::invoice) {
        const bool several = pages_ > 1;
        prev_btn_->setVisible(several);
        page_label_->setVisible(several);
        next_btn_->setVisible(several);
    }
    update_page_label();
}

QRectF PdfViewerWindow::scroll_region() const { return scene_->sceneRect(); }

void PdfViewerWindow::go_to_page(int page) {
    // frames_ is empty before the first render and after a failed one.
    if (frames_.empty()) return;
    page = std::clamp(page, 1, static_cast<int>(frames_.size()));
    // Pages count from 1. The 10 pixels leave the margin above the image in view.
    canvas_->verticalScrollBar()->setValue(frames_[page - 1].image.top() - 10);
    // setValue emits nothing when the value stays the same, so the label is brought up to date
    // directly.
    update_page_label();
}

void PdfViewerWindow::update_page_label() {
    if (frames_.empty()) {
        current_page_ = 0;
        return;
    }
    // The page whose area holds the top of the view (frames plus their gap).
    const int top = canvas_->verticalScrollBar()->value() + 10;
    int current = 1;
    // Rectangles run downwards, so the last match wins. With 800 pixel pages at 10 and 826, page 2
    // counts as current from a scroll value of 806: 826 - 10 <= 806 + 10.
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        if (frames_[i].image.top() - 10 <= top) current = static_cast<int>(i) + 1;
    }
    current_page_ = current;
    if (page_label_) {
        page_label_->setText(QStringLiteral("Page %1 of %2").arg(current).arg(frames_.size()));
    }
}

void PdfViewerWindow::print() {
    Json rec = printer_setting_;
    // An invoice window prints with the setting it was opened with; a report window reads the
    // stored one at each print, so later changes to it count.
    if (kind_ == Kind::report && db_) rec = store::get_printer_setting(*db_);
    std::string printer = store::json_text(rec, "printer_name");
    // With no default printer the name stays empty, and print_pdf deals with that itself.
    if (printer.empty()) printer = default_printer_name();
    const int copies = static_cast<int>(store::json_number(rec, "copies", 1));
    if (print_fn_) print_fn_(path_, printer, copies, this);
}

PdfViewerWindow* _show_pdf_viewer(QWidget* parent, const std::string& pdf_path, const Json& printer_setting,
                                  bool auto_print) {
    const QString name = QFileInfo(QString::fromStdString(pdf_path)).fileName();
    auto* w = new PdfViewerWindow(PdfViewerWindow::Kind::invoice, pdf_path,
                                  QStringLiteral("Invoice — ") + name, printer_setting, nullptr, auto_print,
                                  parent);
    w->show();
    return w;
}

PdfViewerWindow* _show_report_viewer(QWidget* parent, store::Db& db, const std::string& pdf_path,
                                     const QString& title) {
    auto* w = new PdfViewerWindow(PdfViewerWindow::Kind::report, pdf_path, title, Json::object(), &db, false,
                                  parent);
    w->show();
    return w;
}

PdfViewerWindow* _open_pdf_for_invoice(QWidget* parent, store::Db& db, const std::string& inv_dir,
                                       const std::string& invoice_id) {
    SQLite::Statement q(db,
                        "SELECT is_estimate, invoice_date, customer_name, first_name, last_name, company_name, "
                        "pdf_path FROM invoices WHERE invoice_id = ?");
    q.bind(1, invoice_id);
    if (!q.executeStep()) return nullptr;
    const bool estimate = q.getColumn(0).getInt() != 0;
    // The arguments do not follow the column order: customer_name, column 2, is passed after the
    // first, last and company names.
    const std::string base = build_invoice_pdf_path(inv_dir, q.getColumn(1).getString(), q.getColumn(3).getString(),
                                                    q.getColumn(4).getString(), q.getColumn(5).getString(),
                                                    q.getColumn(2).getString(), estimate);
    const std::string previous = q.getColumn(6).getString();
    // The values are copied into strings by now; resetting ends the read before the calls below
    // use the same database.
    q.reset();
    const std::string path = unique_invoice_pdf_path(db, invoice_id, base);
    const Json setting = store::get_printer_setting(db);
    bool ok = false;
    QString reason;
    try {
        // A false result and an exception lead to the same dialog, with the reason added for an
        // exception. Either way the earlier PDF is not removed, as that step needs ok.
        ok = generate_invoice_pdf(invoice_id, db, path);
    } catch (const std::exception& e) {
        reason = QString::fromStdString(e.what());
    }
    // A name differing only in case is the file just written, on Windows.
    if (ok && !platform::same_file_path(previous, path)) store::remove_pdf_unless_shared(db, previous, invoice_id);
    if (!ok) {
        QString text = QStringLiteral("Could not generate PDF.");
        if (!reason.isEmpty()) text += QStringLiteral("\n\n") + reason;
        ui::dialogs().error(parent, QStringLiteral("Error"), text);
        return nullptr;
    }
    // Opening an invoice this way does not print by itself, hence false.
    return _show_pdf_viewer(parent, path, setting, false);
}

PdfViewerWindow* _open_selected_pdf(QWidget* parent, store::Db& db, const std::string& inv_dir,
                                    const std::string& selected_invoice_id) {
    if (selected_invoice_id.empty()) return nullptr;
    return _open_pdf_for_invoice(parent, db, inv_dir, selected_invoice_id);
}

}  // namespace velmora::output
