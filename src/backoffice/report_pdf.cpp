#include "backoffice/report_pdf.h"

#include <stdexcept>

#include "backoffice/doc_list_data.h"
#include "output/pdf_draw.h"
#include "output/text_format.h"
#include "store/settings.h"

namespace velmora::backoffice {

namespace {

constexpr double kLeft = 40, kRight = 572;
constexpr double kBottom = 60;     // a row below this goes on a new page
constexpr double kContinue = 732;  // first row of a continuation page

struct SummaryLayout {
    const char* first;
    const char* middle;
    double middle_x;
    const char* empty_name;  // shown for an empty group name
    bool vehicles_total;     // "Total Vehicles: " in the totals row
};

SummaryLayout summary_layout(ReportId id) {
    switch (id) {
        case ReportId::monthly:
        case ReportId::weekly: return {"Date", "Vehicles", 250, "", true};
        case ReportId::daily: return {"Service / Test Type", "Qty", 340, "(Unnamed)", true};
        case ReportId::by_payment: return {"Payment Type", "Qty", 300, "(None)", false};
        case ReportId::by_service: return {"Service", "Qty", 300, "(None)", false};
        case ReportId::open_estimates: break;
    }
    throw std::logic_error("not a summary report");
}

std::string first_chars(const std::string& utf8, std::size_t n) {
    if (utf8.size() <= n) return utf8;  // never more characters than bytes
    bool ascii = true;
    for (unsigned char c : utf8) ascii = ascii && c < 0x80;
    if (ascii) return utf8.substr(0, n);
    std::u32string s = output::utf8_to_u32(utf8);
    if (s.size() <= n) return utf8;
    s.resize(n);
    return output::u32_to_utf8(s);
}

std::string trimmed(const std::string& s) { return output::trimmed(s); }

// The rows of a page in one text object, the font set only when it
// changes: a long report draws tens of thousands of texts, and a text
// object of its own for each costs most of the report's time.
class PageText {
    // Printable ASCII is the same in WinAnsi: most rows need no conversion.
    static std::string encoded(const std::string& utf8) {
        for (unsigned char c : utf8)
            if (c < 0x20 || c >= 0x7f) return output::to_winansi(utf8);
        return utf8;
    }

public:
    explicit PageText(output::PdfDocument& pdf) : pdf_(pdf) {}
    ~PageText() { close(); }
    PageText(const PageText&) = delete;
    PageText& operator=(const PageText&) = delete;

    void text(HPDF_Font font, double size, double x, double y, const std::string& utf8) {
        const std::string enc = encoded(utf8);
        if (enc.empty()) return;
        use(font, size);
        HPDF_Page_TextOut(pdf_.page(), static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y), enc.c_str());
    }
    // Ends at x.
    void text_right(HPDF_Font font, double size, double x, double y, const std::string& utf8) {
        const std::string enc = encoded(utf8);
        if (enc.empty()) return;
        use(font, size);
        const HPDF_TextWidth tw = HPDF_Font_TextWidth(font, reinterpret_cast<const HPDF_BYTE*>(enc.data()),
                                                      static_cast<HPDF_UINT>(enc.size()));
        HPDF_Page_TextOut(pdf_.page(), static_cast<HPDF_REAL>(x - tw.width * size / 1000.0),
                          static_cast<HPDF_REAL>(y), enc.c_str());
    }
    // Left-aligned texts going down from (x, y) by `step` each: the
    // next-line operator carries the position, so no coordinates are written.
    void column(HPDF_Font font, double size, double x, double y, double step,
                const std::vector<std::string>& texts) {
        use(font, size);
        HPDF_Page_SetTextLeading(pdf_.page(), static_cast<HPDF_REAL>(step));
        HPDF_Page_SetTextMatrix(pdf_.page(), 1, 0, 0, 1, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y + step));
        for (const std::string& t : texts) {
            const std::string enc = encoded(t);
            if (enc.empty()) HPDF_Page_MoveToNextLine(pdf_.page());
            else HPDF_Page_ShowTextNextLine(pdf_.page(), enc.c_str());
        }
    }
    // The same, right-aligned at x: one pass per distinct width (amounts in
    // Helvetica have few), stepping over the rows of other widths.
    void column_right(HPDF_Font font, double size, double x, double y, double step,
                      const std::vector<std::string>& texts) {
        std::vector<std::string> enc;
        std::vector<double> widths;
        for (const std::string& t : texts) {
            enc.push_back(encoded(t));
            const HPDF_TextWidth tw = HPDF_Font_TextWidth(font, reinterpret_cast<const HPDF_BYTE*>(enc.back().data()),
                                                          static_cast<HPDF_UINT>(enc.back().size()));
            widths.push_back(tw.width * size / 1000.0);
        }
        use(font, size);
        HPDF_Page_SetTextLeading(pdf_.page(), static_cast<HPDF_REAL>(step));
        std::vector<bool> done(enc.size(), false);
        for (std::size_t first = 0; first < enc.size(); ++first) {
            if (done[first] || enc[first].empty()) continue;
            const double w = widths[first];
            std::size_t last = first;
            for (std::size_t k = first; k < enc.size(); ++k)
                if (widths[k] == w && !enc[k].empty()) last = k;
            HPDF_Page_SetTextMatrix(pdf_.page(), 1, 0, 0, 1, static_cast<HPDF_REAL>(x - w),
                                    static_cast<HPDF_REAL>(y - step * (static_cast<double>(first) - 1)));
            for (std::size_t k = first; k <= last; ++k) {
                if (widths[k] == w && !enc[k].empty()) {
                    HPDF_Page_ShowTextNextLine(pdf_.page(), enc[k].c_str());
                    done[k] = true;
                } else {
                    HPDF_Page_MoveToNextLine(pdf_.page());
                }
            }
        }
    }
    // Before a rule or a new page.
    void close() {
        if (open_) HPDF_Page_EndText(pdf_.page());
        open_ = false;
    }
    void new_page() {
        close();
        pdf_.add_page();
        font_ = nullptr;
    }

private:
    void use(HPDF_Font font, double size) {
        if (!open_) {
            HPDF_Page_BeginText(pdf_.page());
            open_ = true;
        }
        if (font != font_ || size != size_) {
            HPDF_Page_SetFontAndSize(pdf_.page(), font, static_cast<HPDF_REAL>(size));
            font_ = font;
            size_ = size;
        }
    }

    output::PdfDocument& pdf_;
    bool open_ = false;
    HPDF_Font font_ = nullptr;
    double size_ = 0;
};

}  // namespace

void write_summary_pdf(const std::filesystem::path& out, const nlohmann::ordered_json& business,
                       ReportId id, const std::string& title, const std::string& subtitle,
                       const Summary& summary) {
    const SummaryLayout lay = summary_layout(id);
    output::PdfDocument pdf;
    const HPDF_Font helv = pdf.helvetica();
    const HPDF_Font bold = pdf.helvetica_bold();
    pdf.add_page();
    output::draw_header(pdf, business, title, subtitle);

    PageText t(pdf);
    double y = 662;
    t.text(bold, 10, 50, y, lay.first);
    t.text(bold, 10, lay.middle_x, y, lay.middle);
    t.text_right(bold, 10, 562, y, "Total");
    t.close();
    y -= 14;
    pdf.line(kLeft, y, kRight, y);
    y -= 12;

    std::int64_t count = 0;
    for (const SummaryRow& r : summary.rows) {
        if (y < kBottom) {
            t.new_page();
            y = kContinue;
        }
        t.text(helv, 10, 50, y, r.name.empty() ? lay.empty_name : r.name);
        t.text(helv, 10, lay.middle_x, y, std::to_string(r.count));
        t.text_right(helv, 10, 562, y, format_cents(r.cents));
        count += r.count;
        y -= 14;
    }
    t.close();

    y -= 8;
    pdf.line(kLeft, y, kRight, y);
    y -= 16;
    if (lay.vehicles_total) t.text(bold, 11, 50, y, "Total Vehicles: " + std::to_string(count));
    t.text_right(bold, 11, 562, y, "Grand Total: " + format_cents(summary.total_cents));
    t.close();
    pdf.save(out);
}

void write_estimates_pdf(const std::filesystem::path& out, const nlohmann::ordered_json& business,
                         const std::string& title, const std::string& subtitle,
                         const std::vector<EstimateRow>& rows) {
    output::PdfDocument pdf;
    const HPDF_Font helv = pdf.helvetica();
    const HPDF_Font bold = pdf.helvetica_bold();
    pdf.add_page();
    output::draw_header(pdf, business, title, subtitle);

    PageText t(pdf);
    double y = 672;
    t.text(bold, 10, 60, y, "Est #");
    t.text(bold, 10, 120, y, "Date");
    t.text(bold, 10, 200, y, "Customer");
    t.text_right(bold, 10, 552, y, "Total");
    t.close();
    y -= 14;
    pdf.line(kLeft, y, kRight, y);
    y -= 10;

    // Page by page; the three left-aligned columns each as one run of lines.
    std::vector<std::string> numbers, dates, names, totals;
    std::size_t i = 0;
    while (i < rows.size()) {
        if (y < kBottom) {
            t.new_page();
            y = kContinue;
        }
        const double top = y;
        numbers.clear();
        dates.clear();
        names.clear();
        totals.clear();
        for (; i < rows.size() && y >= kBottom; ++i, y -= 13) {
            const EstimateRow& r = rows[i];
            numbers.push_back(r.number == 0 ? "—" : std::to_string(r.number));
            dates.push_back(r.date);
            names.push_back(first_chars(r.name, 30));
            totals.push_back(format_cents(r.cents));
        }
        t.column(helv, 10, 60, top, 13, numbers);
        t.column(helv, 10, 120, top, 13, dates);
        t.column(helv, 10, 200, top, 13, names);
        t.column_right(helv, 10, 552, top, 13, totals);
    }
    t.close();
    pdf.save(out);
}

ReportResult generate_report(store::Db& db, const std::string& inv_dir, ReportId id,
                             const std::string& begin_text, const std::string& end_text,
                             const std::string& today) {
    ReportResult res;
    const std::string begin = trimmed(begin_text);
    const std::string end = trimmed(end_text);
    if (!is_calendar_date(begin) || !is_calendar_date(end)) {
        res.outcome = ReportOutcome::invalid_date;
        res.message = "Use YYYY-MM-DD format.";
        return res;
    }
    const ReportPlan plan = plan_report(id, begin, end, today);
    const std::filesystem::path out = output::utf8_path(inv_dir) / plan.file_name;
    try {
        const auto business = store::get_business_settings(db);
        if (id == ReportId::open_estimates) {
            const auto rows = query_open_estimates(db);
            if (rows.empty()) {
                res.outcome = ReportOutcome::no_data;
                res.message = plan.no_data_text;
                return res;
            }
            write_estimates_pdf(out, business, plan.title, plan.subtitle, rows);
        } else {
            const Summary summary = query_summary(db, id, plan.from, plan.to);
            if (summary.rows.empty()) {
                res.outcome = ReportOutcome::no_data;
                res.message = plan.no_data_text;
                return res;
            }
            write_summary_pdf(out, business, id, plan.title, plan.subtitle, summary);
        }
    } catch (const std::exception& e) {
        res.outcome = ReportOutcome::failed;
        res.message = e.what();
        return res;
    }
    res.outcome = ReportOutcome::written;
    res.path = output::path_utf8(out);
    res.title = plan.title;
    return res;
}

}  // namespace velmora::backoffice
