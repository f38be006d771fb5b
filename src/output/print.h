#pragma once
// Getting a PDF onto paper.
#include <QList>
#include <QSize>
#include <QStringList>
#include <string>

class QWidget;

namespace velmora::output {

// Tries, in order: SumatraPDF (once per copy, not waited for); the shell's
// print verb when the system knows no printers at all; rendering every page
// with MuPDF onto a print job per copy; the shell's print and open verbs.
// A failed render job shows "Print Error" over `parent` (when given).
// An empty printer name means the system's default printer.
void print_pdf(const std::string& pdf_path, const std::string& printer_name, int copies = 1,
               QWidget* parent = nullptr);

// The printers the print system knows, in its order, and its default
// printer's name (empty when none).
QStringList system_printers();
std::string default_printer_name();

// Rendering resolution for a printer: its highest supported resolution up to
// 600 dpi (a driver's virtual 1200 dpi would make a Letter page a bitmap of
// half a gigabyte); 600 when it lists only higher ones, 300 when it lists none.
int print_resolution(const QList<int>& supported);

// Size of a page image of `image` pixels drawn onto a physical page of
// `physical` device units: scaled by the smaller of the two ratios, each
// side truncated.
QSize fit_to_page(QSizeF image, QSize physical);

}  // namespace velmora::output
