/*
 * Draws text, rules and images on US Letter pages through libharu and saves the result as a file.
 * Drawing goes to the page last made by add_page, so that call must come first; positions are in
 * points from the bottom left corner. libharu's failures arrive in on_error, which only stores the
 * code, so steps that must know call clear_error first and look at error_ afterwards. For a long
 * list, add_page passes finished pages to a PageDeflater, whose results save puts in place before
 * writing.
 */
#include "output/pdf_draw.h"

#include <QImage>
#include <QImageReader>
#include <QString>
#include <algorithm>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "output/page_deflate.h"
#include "output/text_format.h"

namespace velmora::output {

namespace fs = std::filesystem;

namespace {

// Strings come back without quotes and other values as JSON text, so 42 gives "42"; a missing key,
// a null or a non-object gives an empty string.
std::string json_str(const Json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

}  // namespace

void PdfDocument::on_error(HPDF_STATUS error_no, HPDF_STATUS, void* user_data) {
    // libharu is C: never throw through it; remember the code instead.
    static_cast<PdfDocument*>(user_data)->error_ = error_no;
}

PdfDocument::PdfDocument(Kind kind) {
    // The handler gets this object's address, so the object must stay in place while the handler
    // is set.
    doc_ = HPDF_New(&PdfDocument::on_error, this);
    if (!doc_) throw std::runtime_error("cannot create PDF document");
    // Set before any page exists: new pages take their Flate filter from it, and PageDeflater::add
    // skips pages without that filter.
    HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
    // The default would be StandardEncoding, which lacks most accented letters.
    helv_ = HPDF_GetFont(doc_, "Helvetica", "WinAnsiEncoding");
    bold_ = HPDF_GetFont(doc_, "Helvetica-Bold", "WinAnsiEncoding");
    if (!helv_ || !bold_) {
        // The destructor will not run after this throw, so the document is freed here.
        HPDF_Free(doc_);
        throw std::runtime_error("cannot load the base fonts");
    }
    if (kind == Kind::long_list) deflater_ = std::make_unique<PageDeflater>();
}

PdfDocument::~PdfDocument() {
    if (!deflater_) {
        HPDF_Free(doc_);
        return;
    }
    deflater_.reset();  // its pages are done before they go
    // Tens of thousands of objects: given back on a worker, off the path of
    // whoever waits for the report.
    HPDF_SetErrorHandler(doc_, nullptr);
    // By the time this runs the PdfDocument may be gone, so the job holds only the handle, and the
    // error handler that pointed back here has been removed.
    PdfWorkers::shared().post([doc = doc_] { HPDF_Free(doc); });
}

void PdfDocument::clear_error() {
    HPDF_ResetError(doc_);
    error_ = 0;
}

HPDF_Page PdfDocument::add_page() {
    // Starting a new page closes the previous one: its content is copied now, and later drawing on
    // it would be lost if it is packed. The last page never comes this way, so libharu compresses
    // it at save.
    if (deflater_ && page_) deflater_->add(page_);
    page_ = HPDF_AddPage(doc_);
    if (!page_) throw std::runtime_error("cannot add a page");
    HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_LETTER, HPDF_PAGE_PORTRAIT);
    HPDF_Page_SetLineWidth(page_, 1);
    HPDF_Page_SetRGBStroke(page_, 0, 0, 0);
    HPDF_Page_SetRGBFill(page_, 0, 0, 0);
    return page_;
}

double PdfDocument::text_width(HPDF_Font font, double size, const std::string& utf8) const {
    const std::string enc = to_winansi(utf8);
    if (enc.empty()) return 0.0;
    const HPDF_TextWidth tw = HPDF_Font_TextWidth(
        font, reinterpret_cast<const HPDF_BYTE*>(enc.data()), static_cast<HPDF_UINT>(enc.size()));
    // Font widths are in thousandths of the font size: 5000 units at size 9 are 45 points.
    return tw.width * size / 1000.0;
}

// Uses the page's current fill colour, which add_page sets to black. Text that is empty after
// conversion draws nothing.
void PdfDocument::text(HPDF_Font font, double size, double x, double y, const std::string& utf8) {
    const std::string enc = to_winansi(utf8);
    if (enc.empty()) return;
    HPDF_Page_BeginText(page_);
    HPDF_Page_SetFontAndSize(page_, font, static_cast<HPDF_REAL>(size));
    HPDF_Page_TextOut(page_, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y), enc.c_str());
    HPDF_Page_EndText(page_);
}

void PdfDocument::text_right(HPDF_Font font, double size, double x, double y,
                             const std::string& utf8) {
    text(font, size, x - text_width(font, size, utf8), y, utf8);
}

// Width and colour come from the page's current stroke settings; draw_header relies on this for
// its thicker teal rule.
void PdfDocument::line(double x1, double y1, double x2, double y2) {
    HPDF_Page_MoveTo(page_, static_cast<HPDF_REAL>(x1), static_cast<HPDF_REAL>(y1));
    HPDF_Page_LineTo(page_, static_cast<HPDF_REAL>(x2), static_cast<HPDF_REAL>(y2));
    HPDF_Page_Stroke(page_);
}

bool PdfDocument::draw_image_fitted(const fs::path& file, double x, double y, double w, double h) {
    // Every format (PNG, JPEG, GIF, BMP) goes through Qt's reader: it checks
    // the file completely before anything is embedded, and the alpha channel
    // becomes a soft mask.
    QImageReader reader(QString::fromStdString(file.string()));
    reader.setAutoTransform(true);
    QImage img = reader.read();
    if (img.isNull() || img.width() <= 0 || img.height() <= 0) return false;
    // Asked before the conversion, because RGBA8888 has an alpha channel whatever the source had.
    const bool has_alpha = img.hasAlphaChannel();
    img = img.convertToFormat(QImage::Format_RGBA8888);
    const int iw = img.width();
    const int ih = img.height();
    std::vector<HPDF_BYTE> rgb(static_cast<std::size_t>(iw) * ih * 3);
    std::vector<HPDF_BYTE> alpha;
    if (has_alpha) alpha.resize(static_cast<std::size_t>(iw) * ih);
    bool any_transparent = false;
    for (int row = 0; row < ih; ++row) {
        const uchar* src = img.constScanLine(row);
        for (int col = 0; col < iw; ++col) {
            const std::size_t o = static_cast<std::size_t>(row) * iw + col;
            rgb[o * 3] = src[col * 4];
            rgb[o * 3 + 1] = src[col * 4 + 1];
            rgb[o * 3 + 2] = src[col * 4 + 2];
            if (has_alpha) {
                alpha[o] = src[col * 4 + 3];
                if (alpha[o] != 255) any_transparent = true;
            }
        }
    }
    // A code left by an earlier call would make the check below reject a good image.
    clear_error();
    HPDF_Image image = HPDF_LoadRawImageFromMem(doc_, rgb.data(), static_cast<HPDF_UINT>(iw),
                                                static_cast<HPDF_UINT>(ih), HPDF_CS_DEVICE_RGB, 8);
    if (!image || error_ != 0) {
        clear_error();
        return false;
    }
    // An alpha channel that is 255 throughout needs no mask. A mask that fails returns before
    // anything is drawn on the page.
    if (any_transparent) {
        HPDF_Image mask = HPDF_LoadRawImageFromMem(doc_, alpha.data(), static_cast<HPDF_UINT>(iw),
                                                   static_cast<HPDF_UINT>(ih), HPDF_CS_DEVICE_GRAY, 8);
        if (!mask || HPDF_Image_AddSMask(image, mask) != HPDF_OK) {
            clear_error();
            return false;
        }
    }
    // The tighter side sets the scale, and small images are enlarged too. A 400 x 100 image in an
    // 82 x 72 box gets min(0.205, 0.72), so it is drawn 82 x 20.5 and raised 25.75 to centre it.
    const double scale = std::min(w / iw, h / ih);
    const double dw = iw * scale;
    const double dh = ih * scale;
    HPDF_Page_DrawImage(page_, image, static_cast<HPDF_REAL>(x + (w - dw) / 2),
                        static_cast<HPDF_REAL>(y + (h - dh) / 2), static_cast<HPDF_REAL>(dw),
                        static_cast<HPDF_REAL>(dh));
    if (error_ != 0) {
        clear_error();
        return false;
    }
    return true;
}

void PdfDocument::save(const fs::path& out) {
    std::error_code ec;
    if (out.has_parent_path()) {
        fs::create_directories(out.parent_path(), ec);
        if (ec) throw std::runtime_error("cannot create folder " + out.parent_path().string() + ": " + ec.message());
    }
    std::random_device rd;
    // Staying in the target's folder keeps the rename within one file system, and the random
    // suffix keeps two saves from sharing a temporary file.
    fs::path tmp = out;
    tmp += ".tmp-" + std::to_string(rd()) + std::to_string(rd());
    if (deflater_) deflater_->install();
    // Only errors from the write itself fail the save; a caller interested in earlier drawing
    // errors must read last_error() before this call.
    clear_error();
    const HPDF_STATUS st = HPDF_SaveToFile(doc_, tmp.string().c_str());
    if (st != HPDF_OK || error_ != 0) {
        fs::remove(tmp, ec);
        char code[32];
        std::snprintf(code, sizeof code, "0x%04lX", static_cast<unsigned long>(st ? st : error_));
        clear_error();
        throw std::runtime_error("cannot write PDF " + out.string() + " (libharu error " + code + ")");
    }
    fs::rename(tmp, out, ec);
    if (ec) {
        // A separate code, so that removing the temporary file does not overwrite the rename error
        // reported below.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::runtime_error("cannot write PDF " + out.string() + ": " + ec.message());
    }
}

void draw_header(PdfDocument& pdf, const Json& business, const std::string& title,
                 const std::string& subtitle) {
    HPDF_Page page = pdf.page();
    double text_x = 36;
    const std::string logo = trimmed(json_str(business, "logo_path"));
    if (!logo.empty()) {
        std::error_code ec;
        const fs::path p = utf8_path(logo);
        // The name and rows move right only if the logo was really drawn: its box ends at 36 + 82
        // = 118, and 126 leaves a gap of 8. Otherwise they start at the left margin.
        if (fs::is_regular_file(p, ec) && pdf.draw_image_fitted(p, 36, 692, 82, 72)) text_x = 126;
    }
    pdf.text(pdf.helvetica_bold(), 14, text_x, 764, json_str(business, "name"));

    std::vector<std::string> rows;
    const std::string a1 = json_str(business, "address_line1");
    const std::string a2 = json_str(business, "address_line2");
    const std::string phone = json_str(business, "phone");
    const std::string ard = json_str(business, "ard");
    if (!trimmed(a1).empty()) rows.push_back(a1);
    if (!trimmed(a2).empty()) rows.push_back(a2);
    if (!trimmed(phone).empty()) rows.push_back("Phone: " + phone);
    if (!trimmed(ard).empty()) rows.push_back("ARD #: " + ard);
    // Blank fields were left out above, so the rows close up: with no second address line the
    // phone is at 737. Four rows end at 713, clear of the rule at 684.
    double y = 749;
    for (const auto& r : rows) {
        pdf.text(pdf.helvetica(), 9, text_x, y, r);
        y -= 12;
    }

    // 576 is the page width of 612 less a margin of 36.
    pdf.text_right(pdf.helvetica_bold(), 15, 576, 764, title);
    if (!subtitle.empty()) pdf.text_right(pdf.helvetica(), 9, 576, 748, subtitle);

    // TEAL #0097A7
    HPDF_Page_SetRGBStroke(page, 0x00 / 255.f, 0x97 / 255.f, 0xA7 / 255.f);
    HPDF_Page_SetLineWidth(page, 1.5f);
    pdf.line(36, 684, 576, 684);
    // Later drawing on this page counts on the black, 1 point stroke that add_page set.
    HPDF_Page_SetRGBStroke(page, 0, 0, 0);
    HPDF_Page_SetLineWidth(page, 1);
}

}  // namespace velmora::output
