/*
 * Encodes a text as Code 128 with zint and paints its bars into the PDF page with libharu. Zint's
 * vector output is reduced to bars measured in modules, which are then stretched sideways until
 * the symbol fills TARGET_WIDTH. The page is touched only after all encoding has succeeded.
 */
#include "output/barcode.h"

#include <zint.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace velmora::output {

namespace {

struct SymbolDeleter {
    void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};

struct Bar {
    double x, w;  // in modules
};

}  // namespace

bool draw_barcode(PdfDocument& pdf, const std::string& utf8_value) {
    std::unique_ptr<zint_symbol, SymbolDeleter> sym(ZBarcode_Create());
    if (!sym) return false;
    sym->symbology = BARCODE_CODE128;
    sym->input_mode = UNICODE_MODE;
    sym->output_options |= BARCODE_QUIET_ZONES;  // none by default for Code 128
    sym->show_hrt = 0;
    // Results below ZINT_ERROR are at most warnings and still leave a symbol to draw.
    if (ZBarcode_Encode(sym.get(), reinterpret_cast<const unsigned char*>(utf8_value.data()),
                        static_cast<int>(utf8_value.size())) >= ZINT_ERROR) {
        return false;
    }
    if (ZBarcode_Buffer_Vector(sym.get(), 0) >= ZINT_ERROR || !sym->vector) return false;

    // The narrowest bar is one module; it fixes the vector's unit.
    double unit = 0;
    for (auto* r = sym->vector->rectangles; r; r = r->next) {
        // Widths of 2, 4 and 6 give a unit of 2, and so bars of 1, 2 and 3 modules.
        if (r->width > 0 && (unit == 0 || r->width < unit)) unit = r->width;
    }
    if (unit <= 0) return false;
    std::vector<Bar> bars;
    for (auto* r = sym->vector->rectangles; r; r = r->next) {
        if (r->width > 0) bars.push_back({r->x / unit, r->width / unit});
    }
    // A symbol of 200 modules is 200 * 0.6 = 120 points wide, so sx is 468 / 120 = 3.9.
    const double full_width = std::max(sym->vector->width / unit * BAR_MODULE, 1.0);
    const double sx = TARGET_WIDTH / full_width;

    HPDF_Page page = pdf.page();
    HPDF_Page_GSave(page);
    // Stretches x only and moves the origin to the margin, so the bars keep BAR_HEIGHT. GSave and
    // GRestore confine this matrix and the fill colour to the barcode.
    HPDF_Page_Concat(page, static_cast<HPDF_REAL>(sx), 0, 0, 1, static_cast<HPDF_REAL>(LEFT_MARGIN),
                     static_cast<HPDF_REAL>(BOTTOM_Y));
    HPDF_Page_SetRGBFill(page, 0, 0, 0);
    for (const Bar& b : bars) {
        HPDF_Page_Rectangle(page, static_cast<HPDF_REAL>(b.x * BAR_MODULE), 0,
                            static_cast<HPDF_REAL>(b.w * BAR_MODULE), static_cast<HPDF_REAL>(BAR_HEIGHT));
    }
    HPDF_Page_Fill(page);
    HPDF_Page_GRestore(page);
    return true;
}

}  // namespace velmora::output
