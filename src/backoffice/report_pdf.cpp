#include "backoffice/report_pdf.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "backoffice/doc_list_data.h"
#include "output/pdf_draw.h"

#include <hpdf_utils.h>
#include "output/text_format.h"
#include "store/raw_query.h"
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
        ops_.clear();
        leading(step);
        matrix(x, y + step);
        for (const std::string& t : texts) show_next(encoded(t));
        flush_ops();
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
        ops_.clear();
        leading(step);
        std::vector<bool> done(enc.size(), false);
        for (std::size_t first = 0; first < enc.size(); ++first) {
            if (done[first] || enc[first].empty()) continue;
            const double w = widths[first];
            std::size_t last = first;
            for (std::size_t k = first; k < enc.size(); ++k)
                if (widths[k] == w && !enc[k].empty()) last = k;
            matrix(x - w, y - step * (static_cast<double>(first) - 1));
            for (std::size_t k = first; k <= last; ++k) {
                if (widths[k] == w && !enc[k].empty()) {
                    show_next(enc[k]);
                    done[k] = true;
                } else {
                    ops_ += "T*\012";
                }
            }
        }
        flush_ops();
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
    // A column's operators go into the page's content stream in one piece,
    // as libharu's own calls would write them one by one (its number format,
    // its string escapes): a call per line checks the state and measures its
    // text again, which cost most of a long list's drawing. The font goes
    // through libharu, which lists it in the page's resources.
    void flush_ops() {
        auto* attr = static_cast<HPDF_PageAttr>(pdf_.page()->attr);
        HPDF_Stream_Write(attr->stream, reinterpret_cast<const HPDF_BYTE*>(ops_.data()),
                          static_cast<HPDF_UINT>(ops_.size()));
    }
    void number(double v) {
        // Zeroed first, as libharu does: it does not always end the text.
        char buf[64] = {};
        const char* end = HPDF_FToA(buf, static_cast<HPDF_REAL>(v), buf + sizeof buf - 1);
        ops_.append(buf, static_cast<std::size_t>(end - buf));
    }
    void leading(double step) {
        number(step);
        ops_ += " TL\012";
    }
    void matrix(double x, double y) {
        ops_ += "1 0 0 1 ";
        number(x);
        ops_ += ' ';
        number(y);
        ops_ += " Tm\012";
    }
    // "(text) '", the bytes libharu escapes as octal escapes; an empty text
    // only moves to the next line.
    void show_next(const std::string& enc) {
        if (enc.empty()) {
            ops_ += "T*\012";
            return;
        }
        ops_ += '(';
        std::size_t plain = 0;  // start of the bytes not yet copied
        for (std::size_t i = 0; i < enc.size(); ++i) {
            const auto c = static_cast<unsigned char>(enc[i]);
            if (!HPDF_NEEDS_ESCAPE(c)) continue;
            ops_.append(enc, plain, i - plain);
            const char esc[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                                 static_cast<char>('0' + ((c & 0x38) >> 3)), static_cast<char>('0' + (c & 0x07))};
            ops_.append(esc, 4);
            plain = i + 1;
        }
        ops_.append(enc, plain, std::string::npos);
        ops_ += ") '\012";
    }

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
    std::string ops_;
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
                         const std::function<bool(EstimateRow&)>& next) {
    output::PdfDocument pdf(output::PdfDocument::Kind::long_list);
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
    EstimateRow r;
    bool more = next(r);
    while (more) {
        if (y < kBottom) {
            t.new_page();
            y = kContinue;
        }
        const double top = y;
        numbers.clear();
        dates.clear();
        names.clear();
        totals.clear();
        for (; more && y >= kBottom; more = next(r), y -= 13) {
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

namespace {

// Rows from the query's thread to the drawing one, a batch at a time, so the
// drawing of a long list overlaps its query. The query's thread only copies
// the columns' bytes into one buffer per batch: it is the slower side.
class RowFeed {
public:
    static constexpr std::size_t kBatch = 512;
    static constexpr std::size_t kFirstBatch = 32;

    // On the query's thread: one row of the open-estimates query. This
    // thread is the report's critical path: it only copies the columns.
    void push(const store::RawQuery& q) {
        Raw r;
        r.number = q.integer(0);
        r.cents = q.integer(5);
        for (int c = 0; c < 4; ++c) {
            const std::string_view t = q.text(c + 1);
            r.at[c] = static_cast<std::uint32_t>(filling_.bytes.size());
            r.len[c] = static_cast<std::uint32_t>(t.size());
            filling_.bytes.append(t);
        }
        filling_.rows.push_back(r);
        // The first rows go out at once so the drawing starts early.
        if (filling_.rows.size() >= (handed_ == 0 ? kFirstBatch : kBatch)) hand_over();
    }
    void finish(std::exception_ptr error) {
        hand_over();
        std::lock_guard<std::mutex> g(mu_);
        done_ = true;
        error_ = std::move(error);
        cv_.notify_one();
    }

    // On the drawing thread: false after the last row; rethrows the query's
    // failure.
    bool next(EstimateRow& out) {
        if (at_ == taken_.rows.size()) {
            at_ = 0;
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [&] { return !ready_.empty() || done_; });
            if (ready_.empty()) {
                if (error_) std::rethrow_exception(error_);
                return false;
            }
            taken_ = std::move(ready_.front());
            ready_.pop_front();
        }
        const Raw& r = taken_.rows[at_++];
        auto text = [&](int c) { return std::string_view(taken_.bytes).substr(r.at[c], r.len[c]); };
        out.number = r.number;
        out.cents = r.cents;
        out.date.assign(text(0));
        out.name = estimate_name(text(1), text(2), text(3));
        return true;
    }

private:
    struct Raw {
        std::int64_t number = 0, cents = 0;
        std::uint32_t at[4] = {}, len[4] = {};  // date, customer, first and last name
    };
    struct Batch {
        std::string bytes;
        std::vector<Raw> rows;
    };
    void hand_over() {
        if (filling_.rows.empty()) return;
        ++handed_;
        std::lock_guard<std::mutex> g(mu_);
        ready_.push_back(std::move(filling_));
        filling_ = Batch{};
        filling_.rows.reserve(kBatch);
        cv_.notify_one();
    }

    // Each side's fields on cache lines of their own: the two threads touch
    // them at every row.
    alignas(64) Batch filling_;  // query's thread only
    std::size_t handed_ = 0;
    alignas(64) Batch taken_;  // drawing thread only
    std::size_t at_ = 0;
    alignas(64) std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Batch> ready_;
    bool done_ = false;
    std::exception_ptr error_;
};

// The open estimates: the query steps on a thread of its own (the
// connection is used by it alone meanwhile) while the rows are drawn here.
// Returns false, writing nothing, when there are none.
bool write_open_estimates(store::Db& db, const std::filesystem::path& out,
                          const nlohmann::ordered_json& business, const ReportPlan& plan) {
    RowFeed feed;
    std::thread reader([&] {
        std::exception_ptr error;
        try {
            store::RawQuery q(db, open_estimates_sql());
            while (q.step()) feed.push(q);
        } catch (...) {
            error = std::current_exception();
        }
        feed.finish(error);
    });
    struct Joined {
        std::thread& t;
        ~Joined() {
            if (t.joinable()) t.join();
        }
    } joined{reader};
    EstimateRow first;
    if (!feed.next(first)) return false;
    bool have_first = true;
    write_estimates_pdf(out, business, plan.title, plan.subtitle, [&](EstimateRow& r) {
        if (have_first) {
            r = std::move(first);
            have_first = false;
            return true;
        }
        return feed.next(r);
    });
    return true;
}

}  // namespace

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
            if (!write_open_estimates(db, out, business, plan)) {
                res.outcome = ReportOutcome::no_data;
                res.message = plan.no_data_text;
                return res;
            }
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
