/*
 * Opens a PDF with MuPDF and turns its pages into RGB images. Both public render calls derive a
 * scale from page_size and leave the drawing to render_with, which hands the finished pixmap to a
 * RenderedPage. That object drops its pixmap through the document's context, so it must be
 * destroyed before the MuPdfDocument. MuPDF signals failure with a long jump, so the message is
 * kept, the handles are dropped and only then is a C++ exception thrown.
 */
#include "output/mupdf_doc.h"

#include <mupdf/fitz.h>

#include <cmath>
#include <stdexcept>

namespace velmora::output {

RenderedPage::RenderedPage(fz_context* ctx, fz_pixmap* pix) : ctx_(ctx), pix_(pix) {
    // The stride is passed because QImage would otherwise assume rows padded to 4 bytes: a row of
    // 5 pixels takes 15 bytes here, not 16.
    image_ = QImage(fz_pixmap_samples(ctx, pix), fz_pixmap_width(ctx, pix), fz_pixmap_height(ctx, pix),
                    static_cast<qsizetype>(fz_pixmap_stride(ctx, pix)), QImage::Format_RGB888);
}

RenderedPage::~RenderedPage() {
    image_ = QImage();
    fz_drop_pixmap(ctx_, pix_);
}

MuPdfDocument::MuPdfDocument(const std::string& utf8_path) {
    ctx_ = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx_) throw std::runtime_error("cannot start the PDF renderer");
    // Failures come back as exceptions with the message; no console noise.
    fz_set_error_callback(ctx_, [](void*, const char*) {}, nullptr);
    fz_set_warning_callback(ctx_, [](void*, const char*) {}, nullptr);
    std::string error;
    fz_try(ctx_) {
        fz_register_document_handlers(ctx_);
        doc_ = fz_open_document(ctx_, utf8_path.c_str());
        pages_ = fz_count_pages(ctx_, doc_);
    }
    fz_catch(ctx_) { error = fz_caught_message(ctx_); }
    // No destructor runs when a constructor throws, so both handles are dropped here. doc_ is
    // still null if opening failed, which MuPDF's drop calls accept.
    if (!error.empty()) {
        fz_drop_document(ctx_, doc_);
        fz_drop_context(ctx_);
        throw std::runtime_error(error);
    }
}

MuPdfDocument::~MuPdfDocument() {
    fz_drop_document(ctx_, doc_);
    fz_drop_context(ctx_);
}

QSizeF MuPdfDocument::page_size(int index) {
    fz_rect r{};
    std::string error;
    fz_page* page = nullptr;
    // fz_try rests on setjmp: without fz_var, a local changed inside the block may have lost its
    // value when the cleanup reads it.
    fz_var(page);
    fz_try(ctx_) {
        page = fz_load_page(ctx_, doc_, index);
        r = fz_bound_page(ctx_, page);
    }
    fz_always(ctx_) { fz_drop_page(ctx_, page); }
    fz_catch(ctx_) { error = fz_caught_message(ctx_); }
    if (!error.empty()) throw std::runtime_error(error);
    return QSizeF(r.x1 - r.x0, r.y1 - r.y0);
}

std::unique_ptr<RenderedPage> MuPdfDocument::render(int index, double zoom) {
    const QSizeF s = page_size(index);
    // Rounds to the nearest pixel: 612 points at zoom 0.3 is 183.6, so 184 pixels.
    const int w = static_cast<int>(std::floor(s.width() * zoom + 0.5));
    const int h = static_cast<int>(std::floor(s.height() * zoom + 0.5));
    return render_with(index, zoom, zoom, w, h);
}

std::unique_ptr<RenderedPage> MuPdfDocument::render_to_size(int index, int width, int height) {
    const QSizeF s = page_size(index);
    return render_with(index, width / s.width(), height / s.height(), width, height);
}

std::unique_ptr<RenderedPage> MuPdfDocument::render_with(int index, double sx, double sy, int width,
                                                         int height) {
    if (width <= 0 || height <= 0) throw std::runtime_error("empty page");
    std::string error;
    fz_page* page = nullptr;
    fz_pixmap* pix = nullptr;
    fz_device* dev = nullptr;
    fz_var(page);
    fz_var(pix);
    fz_var(dev);
    fz_try(ctx_) {
        page = fz_load_page(ctx_, doc_, index);
        const fz_rect b = fz_bound_page(ctx_, page);
        // Page origin to pixel (0, 0), then the scale.
        fz_matrix ctm = fz_concat(fz_translate(-b.x0, -b.y0), fz_scale(static_cast<float>(sx), static_cast<float>(sy)));
        pix = fz_new_pixmap_with_bbox(ctx_, fz_device_rgb(ctx_), fz_make_irect(0, 0, width, height), nullptr, 0);
        // A page paints only its own marks, so the white paper is filled in first.
        fz_clear_pixmap_with_value(ctx_, pix, 255);
        dev = fz_new_draw_device(ctx_, fz_identity, pix);
        fz_run_page(ctx_, page, dev, ctm, nullptr);
        fz_close_device(ctx_, dev);
    }
    fz_always(ctx_) {
        fz_drop_device(ctx_, dev);
        fz_drop_page(ctx_, page);
    }
    // On success the pixmap passes to the RenderedPage; on failure nothing would own it, so it is
    // dropped here.
    fz_catch(ctx_) {
        error = fz_caught_message(ctx_);
        fz_drop_pixmap(ctx_, pix);
        pix = nullptr;
    }
    if (!error.empty()) throw std::runtime_error(error);
    return std::make_unique<RenderedPage>(ctx_, pix);
}

}  // namespace velmora::output
