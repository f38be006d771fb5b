#pragma once
// A PDF opened with MuPDF: page count, page sizes and rendering to RGB.
#include <QImage>
#include <QSizeF>
#include <memory>
#include <string>

struct fz_context;
struct fz_document;
struct fz_pixmap;

namespace velmora::output {

// A rendered page. image() shares the pixmap's memory: no copy is made, and
// it is valid as long as this object lives.
class RenderedPage {
public:
    RenderedPage(fz_context* ctx, fz_pixmap* pix);
    ~RenderedPage();
    RenderedPage(const RenderedPage&) = delete;
    RenderedPage& operator=(const RenderedPage&) = delete;
    const QImage& image() const { return image_; }

private:
    fz_context* ctx_;
    fz_pixmap* pix_;
    QImage image_;
};

class MuPdfDocument {
public:
    // Throws std::runtime_error with MuPDF's message.
    explicit MuPdfDocument(const std::string& utf8_path);
    ~MuPdfDocument();
    MuPdfDocument(const MuPdfDocument&) = delete;
    MuPdfDocument& operator=(const MuPdfDocument&) = delete;

    int page_count() const { return pages_; }
    // Page size in points.
    QSizeF page_size(int index);
    // RGB without alpha at the given zoom (1.0: one pixel per point).
    std::unique_ptr<RenderedPage> render(int index, double zoom);
    // RGB without alpha, the page stretched to exactly width x height pixels.
    std::unique_ptr<RenderedPage> render_to_size(int index, int width, int height);

    fz_context* context() const { return ctx_; }
    fz_document* document() const { return doc_; }

private:
    std::unique_ptr<RenderedPage> render_with(int index, double sx, double sy, int width, int height);

    fz_context* ctx_ = nullptr;
    fz_document* doc_ = nullptr;
    int pages_ = 0;
};

}  // namespace velmora::output
