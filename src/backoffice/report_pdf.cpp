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
    std::u32string s = output::utf8_to_u32(utf8);
    if (s.size() <= n) return utf8;
    s.resize(n);
    return output::u32_to_utf8(s);
}

std::string trimmed(const std::string& s) { return output::trimmed(s); }

}  // namespace

void write_summary_pdf(const std::filesystem::path& out, const nlohmann::ordered_json& business,
                       ReportId id, const std::string& title, const std::string& subtitle,
                       const std::vector<SummaryRow>& rows) {
    const SummaryLayout lay = summary_layout(id);
    output::PdfDocument pdf;
    const HPDF_Font helv = pdf.helvetica();
    const HPDF_Font bold = pdf.helvetica_bold();
    pdf.add_page();
    output::draw_header(pdf, business, title, subtitle);

    double y = 662;
    pdf.text(bold, 10, 50, y, lay.first);
    pdf.text(bold, 10, lay.middle_x, y, lay.middle);
    pdf.text_right(bold, 10, 562, y, "Total");
    y -= 14;
    pdf.line(kLeft, y, kRight, y);
    y -= 12;

    std::int64_t count = 0, cents = 0;
    for (const SummaryRow& r : rows) {
        if (y < kBottom) {
            pdf.add_page();
            y = kContinue;
        }
        pdf.text(helv, 10, 50, y, r.name.empty() ? lay.empty_name : r.name);
        pdf.text(helv, 10, lay.middle_x, y, std::to_string(r.count));
        pdf.text_right(helv, 10, 562, y, format_cents(r.cents));
        count += r.count;
        cents += r.cents;
        y -= 14;
    }

    y -= 8;
    pdf.line(kLeft, y, kRight, y);
    y -= 16;
    if (lay.vehicles_total) pdf.text(bold, 11, 50, y, "Total Vehicles: " + std::to_string(count));
    pdf.text_right(bold, 11, 562, y, "Grand Total: " + format_cents(cents));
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

    double y = 672;
    pdf.text(bold, 10, 60, y, "Est #");
    pdf.text(bold, 10, 120, y, "Date");
    pdf.text(bold, 10, 200, y, "Customer");
    pdf.text_right(bold, 10, 552, y, "Total");
    y -= 14;
    pdf.line(kLeft, y, kRight, y);
    y -= 10;

    for (const EstimateRow& r : rows) {
        if (y < kBottom) {
            pdf.add_page();
            y = kContinue;
        }
        pdf.text(helv, 10, 60, y, r.number == 0 ? "—" : std::to_string(r.number));
        pdf.text(helv, 10, 120, y, r.date);
        pdf.text(helv, 10, 200, y, first_chars(r.name, 30));
        pdf.text_right(helv, 10, 552, y, format_cents(r.cents));
        y -= 13;
    }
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
            const auto rows = query_summary(db, id, plan.from, plan.to);
            if (rows.empty()) {
                res.outcome = ReportOutcome::no_data;
                res.message = plan.no_data_text;
                return res;
            }
            write_summary_pdf(out, business, id, plan.title, plan.subtitle, rows);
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
