#pragma once
// Shared pieces of the output tests: a temporary home per test, a database
// with documents, and reading PDFs back with MuPDF.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/db.h"

namespace velmora::output::testing {

using Json = nlohmann::ordered_json;

// A fresh folder used as APPDATA, LOCALAPPDATA and TEMP, with a created
// database in it.
class OutputTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path dir_;
    store::DbPtr db_;

    // Inserts a row; missing timestamps are filled in. Returns the id.
    std::string add_invoice(Json fields);
    void add_line(const std::string& invoice_id, Json fields);
    std::string add_customer(Json fields);
    void add_vehicle(const std::string& customer_id, Json fields);
    void set_business(const Json& fields);  // merged over the defaults
    std::string pdf(const std::string& name) const { return (dir_ / name).string(); }
};

// One run of text on one baseline, as MuPDF reads it back.
struct TextRun {
    int page;
    std::string text;  // UTF-8
    double x;          // left edge of the first glyph
    double x_end;      // right edge of the last glyph
    double baseline;   // PDF units, origin at the bottom
    std::string font;
    double size;
};

std::vector<TextRun> read_text(const std::string& pdf_path);
int page_count(const std::string& pdf_path);
// Runs whose text equals `text` (or contains it when `partial`).
std::vector<TextRun> find_runs(const std::vector<TextRun>& runs, const std::string& text, bool partial = false);
// The page rendered by MuPDF at the zoom.
QImage render_page(const std::string& pdf_path, int page, double zoom);
// Dark pixels within the rectangle given in PDF points (origin bottom-left)
// of a page rendered at zoom 2.
int dark_pixels(const std::string& pdf_path, int page, double x0, double y0, double x1, double y1);
// zbarimg's raw reading of a picture, empty when it finds nothing.
std::string decode_barcode(const QImage& img, const std::filesystem::path& work_dir);

}  // namespace velmora::output::testing
