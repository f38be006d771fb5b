/*
 * Gives each output test its own folder and database, writes rows into it, and reads finished PDFs
 * back as text or pixels. Setup points the environment at the new folder before the database is
 * opened there, and the add methods turn JSON objects into rows through one shared insert. The
 * reading functions are free functions that need only a path: text comes back as runs with
 * position and font, pictures as images in which dark pixels are counted or a barcode is decoded
 * by an external program.
 */
#include "support.h"

#include <SQLiteCpp/Statement.h>
#include <mupdf/fitz.h>

#include <QString>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "output/mupdf_doc.h"
#include "output/text_format.h"
#include "platform/deployment.h"
#include "store/settings.h"

namespace velmora::output::testing {

namespace fs = std::filesystem;

void OutputTest::SetUp() {
    // The system's folder, read once: TMPDIR is pointed at each test's own.
    static const fs::path base = fs::temp_directory_path();
    std::random_device rd;
    // Two random numbers make a clash between test processes running side by side very unlikely.
    dir_ = base / ("velmora-output-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    // The variables are replaced before the reload and before the database is opened, so what
    // reads them from here on sees this test's folder.
    for (const char* k : {"APPDATA", "LOCALAPPDATA", "TEMP", "TMPDIR"}) setenv(k, dir_.c_str(), 1);
    platform::reload_deployment();
    db_ = store::get_db(dir_ / "local.db");
    store::init_db(*db_);
    store::migrate_db(*db_);
}

void OutputTest::TearDown() {
    // The handle goes first, so the database file is no longer held by the fixture when its folder
    // is deleted.
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

namespace {

// Builds the statement from the keys: invoice_id and plate give "(invoice_id, plate) VALUES (?,
// ?)". Keys go into the SQL as they are and must be real column names; values are bound. Both
// loops walk the same ordered object, so marks and values line up.
void insert(store::Db& db, const std::string& table, const Json& fields) {
    std::string cols, marks;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (!cols.empty()) {
            cols += ", ";
            marks += ", ";
        }
        cols += it.key();
        marks += "?";
    }
    SQLite::Statement q(db, "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")");
    int i = 1;
    for (auto it = fields.begin(); it != fields.end(); ++it, ++i) {
        const auto& v = it.value();
        // Integers are tested first because is_number is true for them as well. What is no number
        // must be a string: null or a boolean throws here.
        if (v.is_number_integer()) q.bind(i, static_cast<int64_t>(v.get<long long>()));
        else if (v.is_number()) q.bind(i, v.get<double>());
        else q.bind(i, v.get<std::string>());
    }
    q.exec();
}

}  // namespace

// The id and date are kept when given, but both timestamps are overwritten even if the caller
// passed them.
std::string OutputTest::add_invoice(Json f) {
    if (!f.contains("invoice_id")) f["invoice_id"] = store::new_uuid();
    if (!f.contains("invoice_date")) f["invoice_date"] = "2025-03-14";
    f["created_at"] = store::now_iso();
    f["updated_at"] = store::now_iso();
    insert(*db_, "invoices", f);
    return f["invoice_id"].get<std::string>();
}

void OutputTest::add_line(const std::string& invoice_id, Json f) {
    f["invoice_id"] = invoice_id;
    insert(*db_, "invoice_lines", f);
}

std::string OutputTest::add_customer(Json f) {
    if (!f.contains("customer_id")) f["customer_id"] = store::new_uuid();
    f["created_at"] = store::now_iso();
    f["updated_at"] = store::now_iso();
    insert(*db_, "customers", f);
    return f["customer_id"].get<std::string>();
}

void OutputTest::add_vehicle(const std::string& customer_id, Json f) {
    if (!f.contains("vehicle_id")) f["vehicle_id"] = store::new_uuid();
    // Unlike the other rows, a vehicle keeps a given updated_at, so a test can make one older than
    // another.
    if (!f.contains("updated_at")) f["updated_at"] = store::now_iso();
    f["customer_id"] = customer_id;
    insert(*db_, "vehicles", f);
}

void OutputTest::set_business(const Json& fields) {
    // Starts from what is stored, so repeated calls in one test add up; a field set earlier stays
    // until it is set again.
    Json b = store::get_business_settings(*db_);
    for (auto it = fields.begin(); it != fields.end(); ++it) b[it.key()] = it.value();
    store::set_business_settings(*db_, b);
}

std::vector<TextRun> read_text(const std::string& pdf_path) {
    MuPdfDocument doc(pdf_path);
    fz_context* ctx = doc.context();
    std::vector<TextRun> runs;
    for (int p = 0; p < doc.page_count(); ++p) {
        fz_page* page = fz_load_page(ctx, doc.document(), p);
        const fz_rect bounds = fz_bound_page(ctx, page);
        fz_stext_options opts{};
        // Keeps MuPDF from inventing spaces in wide gaps, so a run holds just the characters that
        // were drawn.
        opts.flags = FZ_STEXT_INHIBIT_SPACES;
        fz_stext_page* st = fz_new_stext_page_from_page(ctx, page, &opts);
        for (fz_stext_block* b = st->first_block; b; b = b->next) {
            if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
            for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
                // Reset per line, so a run does not reach across two of MuPDF's lines.
                TextRun* cur = nullptr;
                for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
                    // MuPDF counts y downwards. On a page 792 high, an origin at y = 28 becomes
                    // baseline 764.
                    const double base = bounds.y1 - ch->origin.y;
                    const std::string font = fz_font_name(ctx, ch->font);
                    // A character joins the run if font, size and baseline agree and the gap is
                    // under 1.2 times the size, 10.8 points at size 9. A wider gap, as between a
                    // label and its amount, starts a new run.
                    const bool joins = cur && std::fabs(cur->baseline - base) < 0.5 && cur->font == font &&
                                       std::fabs(cur->size - ch->size) < 0.01 &&
                                       ch->origin.x - cur->x_end < ch->size * 1.2;
                    if (!joins) {
                        runs.push_back({p, "", ch->origin.x, ch->origin.x, base, font, ch->size});
                        // Adding to the vector may move its elements, so the pointer is taken anew
                        // after each push.
                        cur = &runs.back();
                    }
                    cur->text += u32_to_utf8(std::u32string(1, static_cast<char32_t>(ch->c)));
                    cur->x_end = std::max<double>(ch->quad.ur.x, ch->quad.lr.x);
                }
            }
        }
        fz_drop_stext_page(ctx, st);
        fz_drop_page(ctx, page);
    }
    return runs;
}

int page_count(const std::string& pdf_path) { return MuPdfDocument(pdf_path).page_count(); }

std::vector<TextRun> find_runs(const std::vector<TextRun>& runs, const std::string& text, bool partial) {
    std::vector<TextRun> out;
    for (const auto& r : runs) {
        if (partial ? r.text.find(text) != std::string::npos : r.text == text) out.push_back(r);
    }
    return out;
}

QImage render_page(const std::string& pdf_path, int page, double zoom) {
    MuPdfDocument doc(pdf_path);
    // The copy owns its pixels; the rendered object is a temporary that ends with this statement.
    return doc.render(page, zoom)->image().copy();
}

int dark_pixels(const std::string& pdf_path, int page, double x0, double y0, double x1, double y1) {
    const double z = 2.0;
    const QImage img = render_page(pdf_path, page, z);
    int n = 0;
    // Flips to rows counted from the top, for a page 792 points high. The band y 18..36 becomes
    // rows 1512 up to but not including 1548.
    const int top = static_cast<int>((792 - y1) * z), bottom = static_cast<int>((792 - y0) * z);
    for (int y = std::max(0, top); y < std::min(img.height(), bottom); ++y) {
        for (int x = std::max(0, static_cast<int>(x0 * z)); x < std::min(img.width(), static_cast<int>(x1 * z)); ++x) {
            if (qGray(img.pixel(x, y)) < 128) ++n;
        }
    }
    return n;
}

std::string decode_barcode(const QImage& img, const fs::path& work_dir) {
    const fs::path png = work_dir / "barcode.png";
    if (!img.save(QString::fromStdString(png.string()), "PNG")) throw std::runtime_error("cannot save picture");
    // Only Code 128 is enabled, so other symbologies cannot produce a reading. Messages are
    // dropped and only standard output counts.
    const std::string cmd = "zbarimg --raw -q -Sdisable -Scode128.enable '" + png.string() + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) throw std::runtime_error("cannot run zbarimg");
    std::string out;
    std::array<char, 512> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
    // Removes the one newline that ends the reading, and nothing else from the value.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace velmora::output::testing
