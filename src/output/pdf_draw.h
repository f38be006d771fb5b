#pragma once
// A libharu document on US Letter with the two base fonts, and the header
// zone shared by invoices and reports.
#include <hpdf.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace velmora::output {

using Json = nlohmann::ordered_json;

class PageDeflater;

inline constexpr double PAGE_W = 612.0;
inline constexpr double PAGE_H = 792.0;

class PdfDocument {
public:
    // A long list (hundreds of pages) has each page left behind by add_page
    // compressed on other threads while the next one is drawn; the file is
    // the same.
    enum class Kind { normal, long_list };
    explicit PdfDocument(Kind kind = Kind::normal);  // throws std::runtime_error when libharu cannot start
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    HPDF_Doc doc() const { return doc_; }
    HPDF_Font helvetica() const { return helv_; }
    HPDF_Font helvetica_bold() const { return bold_; }

    // A new US Letter page, which becomes the current one.
    HPDF_Page add_page();
    HPDF_Page page() const { return page_; }

    // Text from UTF-8, in black; see to_winansi for what the font cannot show.
    void text(HPDF_Font font, double size, double x, double y, const std::string& utf8);
    // Ends at x, measured with the font's own widths.
    void text_right(HPDF_Font font, double size, double x, double y, const std::string& utf8);
    double text_width(HPDF_Font font, double size, const std::string& utf8) const;
    // Black rule, 1 point wide.
    void line(double x1, double y1, double x2, double y2);

    // Draws an image file fitted into the box (aspect kept, centred);
    // false when it cannot be read or embedded, leaving the page unchanged.
    bool draw_image_fitted(const std::filesystem::path& file, double x, double y, double w,
                           double h);

    // Writes through a temporary file in the same folder and renames it over
    // the target, creating the folder first. Throws std::runtime_error.
    void save(const std::filesystem::path& out);

    // libharu's last error code (0 when none) and a reset.
    unsigned long last_error() const { return error_; }
    void clear_error();

private:
    static void on_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data);

    HPDF_Doc doc_ = nullptr;
    HPDF_Font helv_ = nullptr;
    HPDF_Font bold_ = nullptr;
    HPDF_Page page_ = nullptr;
    unsigned long error_ = 0;
    std::unique_ptr<PageDeflater> deflater_;
};

// The header zone on the current page: logo, business name and info rows,
// title and subtitle at the right, and the teal rule.
void draw_header(PdfDocument& pdf, const Json& business, const std::string& title,
                 const std::string& subtitle = "");

}  // namespace velmora::output
