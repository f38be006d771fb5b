/*
 * Puts a PDF on paper by walking down a chain of routes, moving on when one reports that it could
 * not run. print_pdf is the driver: it hands the path, printer name and copy count to an external
 * viewer first, then to the shell or to the in-process renderer. The renderer takes its dots per
 * inch from print_resolution and its drawing size from fit_to_page, both pure arithmetic with no
 * shared state. Failures inside it travel as exceptions and stop the chain, while its unavailable
 * result lets the chain continue.
 */
#include "output/print.h"

#include <QFileInfo>
#include <QPageLayout>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "output/mupdf_doc.h"
#include "platform/shell_verbs.h"
#include "ui/dialogs.h"

namespace velmora::output {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Route A. True when every copy was started.
bool print_with_sumatra(const std::string& pdf_path, const std::string& printer_name, int copies) {
    QString exe = QStandardPaths::findExecutable(QStringLiteral("SumatraPDF"));
    if (exe.isEmpty()) exe = qs(platform::sumatra_fixed_location());
    // An empty path is no file either, so this one test also covers a viewer found in neither
    // place.
    if (!QFileInfo(exe).isFile()) return false;
    const QStringList args{QStringLiteral("-print-to"),
                           printer_name.empty() ? QStringLiteral("default") : qs(printer_name),
                           QStringLiteral("-silent"), qs(pdf_path)};
    for (int i = 0; i < copies; ++i) {
        if (!QProcess::startDetached(exe, args)) return false;
    }
    return true;
}

enum class RenderOutcome { printed, unavailable };

// Route C: one job per copy, each page rendered at the printer's resolution
// directly at the size it is drawn.
RenderOutcome print_rendered(const std::string& pdf_path, const std::string& printer_name, int copies) {
    const QPrinterInfo info = printer_name.empty() ? QPrinterInfo::defaultPrinter()
                                                   : QPrinterInfo::printerInfo(qs(printer_name));
    if (info.isNull()) {
        throw std::runtime_error(printer_name.empty() ? std::string("no default printer is set")
                                                      : "printer not found: " + printer_name);
    }
    const int dpi = print_resolution(info.supportedResolutions());
    MuPdfDocument doc(pdf_path);
    for (int copy = 0; copy < copies; ++copy) {
        QPrinter printer(info, QPrinter::HighResolution);
        if (!printer.isValid()) return RenderOutcome::unavailable;
        printer.setResolution(dpi);
        // Puts the painter's origin at the corner of the paper instead of the printable area,
        // matching the full page rectangle measured below.
        printer.setFullPage(true);
        // The surrounding loop makes the copies; a higher count here would multiply them.
        printer.setCopyCount(1);
        printer.setDocName(qs(pdf_path));
        QPainter painter;
        if (!painter.begin(&printer)) throw std::runtime_error("cannot start a print job on " + info.printerName().toStdString());
        const int dpi_x = printer.logicalDpiX();
        const int dpi_y = printer.logicalDpiY();
        const QRect physical = printer.pageLayout().fullRectPixels(printer.resolution());
        // PDF sizes are in points, 72 to the inch: at 600 dpi the zoom is 8.33, and a 612 x 792
        // point page becomes 5100 x 6600 pixels before fitting.
        const double zoom = std::min(dpi_x, dpi_y) / 72.0;
        for (int i = 0; i < doc.page_count(); ++i) {
            // begin() already opened the first page, so a new one is asked for only from the
            // second on.
            if (i > 0 && !printer.newPage()) throw std::runtime_error("cannot start page " + std::to_string(i + 1));
            const QSizeF pts = doc.page_size(i);
            const QSize size = fit_to_page(QSizeF(std::round(pts.width() * zoom), std::round(pts.height() * zoom)),
                                           physical.size());
            if (size.isEmpty()) throw std::runtime_error("page does not fit the paper");
            auto page = doc.render_to_size(i, size.width(), size.height());
            painter.drawImage(QRect(QPoint(0, 0), size), page->image());
        }
        if (!painter.end()) throw std::runtime_error("the print job was not accepted");
    }
    return RenderOutcome::printed;
}

}  // namespace

int print_resolution(const QList<int>& supported) {
    int best = 0;
    for (int r : supported) {
        if (r > 0 && r <= 600) best = std::max(best, r);
    }
    if (best > 0) return best;
    // Only finer resolutions listed: the finest we render at.
    return supported.isEmpty() ? 300 : 600;
}

QSize fit_to_page(QSizeF image, QSize physical) {
    // Avoids dividing by zero; the default QSize counts as empty, which print_rendered turns into
    // an error.
    if (image.width() <= 0 || image.height() <= 0) return {};
    // An image of 100 x 200 on a page of 400 x 600 has ratios 4 and 3, so it grows to 300 x 600;
    // the smaller ratio keeps both sides on the page.
    const double scale = std::min(physical.width() / image.width(), physical.height() / image.height());
    return QSize(static_cast<int>(image.width() * scale), static_cast<int>(image.height() * scale));
}

QStringList system_printers() { return QPrinterInfo::availablePrinterNames(); }

std::string default_printer_name() { return QPrinterInfo::defaultPrinterName().toStdString(); }

void print_pdf(const std::string& pdf_path, const std::string& printer_name, int copies, QWidget* parent) {
    copies = std::max(copies, 1);
    if (print_with_sumatra(pdf_path, printer_name, copies)) return;

    if (QPrinterInfo::availablePrinterNames().isEmpty()) {
        platform::shell_print(pdf_path);
        return;
    }

    try {
        // An exception ends in the catch block without trying the shell, as copies may already
        // have been sent by then; the unavailable result falls through to the last line.
        if (print_rendered(pdf_path, printer_name, copies) == RenderOutcome::printed) return;
    } catch (const std::exception& e) {
        if (parent) {
            ui::dialogs().warning(parent, QStringLiteral("Print Error"),
                                     QStringLiteral("GDI print failed: %1\n\nTry installing SumatraPDF for reliable printing.")
                                         .arg(QString::fromStdString(e.what())));
        }
        return;
    }

    if (!platform::shell_print(pdf_path)) platform::shell_open(pdf_path);
}

}  // namespace velmora::output
