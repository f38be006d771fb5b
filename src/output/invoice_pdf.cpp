/*
 * Lays out an invoice or estimate as a PDF and records where it was saved. generate_invoice_pdf
 * reads the document, its lines, the customer and the business settings as JSON, then works down
 * the page from the bill-to block to the signature and the barcode. The print position is the
 * shared y of InvoiceLayout, in points from the bottom of the page, so printing a row lowers it.
 * ensure_space is called ahead of a block and starts a new page when y has sunk too far. The
 * database gets the path only after the save has returned.
 */
#include "output/invoice_pdf.h"

#include <SQLiteCpp/Statement.h>

#include <iostream>
#include <vector>

#include "output/barcode.h"
#include "output/pdf_draw.h"
#include "output/text_format.h"
#include "store/settings.h"

namespace velmora::output {

namespace {

// A missing key and a null both read as empty. Other types come back as their JSON text, so a year
// stored as the integer 2015 reads as "2015".
std::string str(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Only JSON numbers count; text, null or a missing key gives 0.
double num(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

// Like num, but a fraction is cut off towards zero: 12.9 becomes 12.
long long whole(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return 0;
    return it->is_number_integer() ? it->get<long long>() : static_cast<long long>(it->get<double>());
}

// One result row as a JSON object, by column name.
Json row_json(SQLite::Statement& q) {
    Json r = Json::object();
    for (int i = 0; i < q.getColumnCount(); ++i) {
        const SQLite::Column c = q.getColumn(i);
        const std::string name = q.getColumnName(i);
        // NULL is stored as an empty string, not as JSON null, so for str a NULL column and an
        // empty one are the same, and num and whole read it as 0.
        if (c.isInteger()) r[name] = c.getInt64();
        else if (c.isFloat()) r[name] = c.getDouble();
        else if (c.isNull()) r[name] = "";
        else r[name] = c.getString();
    }
    return r;
}

// Binds arg as text to the first placeholder and reads the first row only. nullopt means that no
// row matched.
std::optional<Json> query_one(store::Db& db, const std::string& sql, const std::string& arg) {
    SQLite::Statement q(db, sql);
    q.bind(1, arg);
    if (!q.executeStep()) return std::nullopt;
    return row_json(q);
}

// Empty parts keep their separators, which the barcode value needs for its fixed positions.
// Callers who want no gaps leave blanks out beforehand.
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

// An exact match, case included, so the caller trims the text first. Lines found here print
// without vehicle or odometer.
bool is_fee_line(const std::string& service) {
    return service == "Credit Card Fee" || service == "Card Fee" || service == "CC Fee";
}

// Continues behind the inserted text, so a replacement that itself contains the placeholder is not
// expanded again and the loop ends. from must not be empty.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

// Keeps the texts repeated on every page together with the print position. It holds references to
// the PDF and the business settings, so both must outlive it; the invoice is read in the
// constructor only.
class InvoiceLayout {
public:
    InvoiceLayout(PdfDocument& pdf, const Json& business, const Json& inv)
        : pdf_(pdf), biz_(business) {
        const bool estimate = whole(inv, "is_estimate") != 0;
        title_ = estimate ? "ESTIMATE" : "INVOICE";
        kind_ = estimate ? "Estimate" : "Invoice";
        const long long n = whole(inv, "invoice_number");
        // Zero, which whole also gives for a missing number, prints as PENDING.
        // invoice_barcode_value has the same rule, and the two should stay alike so that paper and
        // barcode agree.
        number_ = n == 0 ? "PENDING" : std::to_string(n);
        date_ = str(inv, "invoice_date");
    }

    const std::string& number() const { return number_; }
    // Baseline of the next row. It has to be set for the first page before anything is printed
    // relative to it; ensure_space sets it for later pages.
    double y = 0;

    // Prints the number and date at fixed coordinates and leaves y alone.
    void page_header(const std::string& title) {
        draw_header(pdf_, biz_, title, "");
        pdf_.text_right(pdf_.helvetica(), FS_LABEL, 442, 734, kind_ + " #: " + number_);
        pdf_.text_right(pdf_.helvetica(), FS_LABEL, 572, 734, "Date: " + date_);
    }
    void first_page_header() { page_header(title_); }

    // Prints at y and leaves it on the first row below the rule: from 682 the rule lies at 672 and
    // the next row LINE_H under that.
    void column_heading() {
        pdf_.text(pdf_.helvetica_bold(), FS_BOLD, 70, y, "Vehicle / Service Performed");
        pdf_.text_right(pdf_.helvetica_bold(), FS_BOLD, 542, y, "Amount");
        y -= 10;
        pdf_.line(70, y, 542, y);
        y -= LINE_H;
    }

    // The threshold is the lowest y at which the coming block may start. BARCODE_RESERVE is part
    // of it because any page may turn out to be the last, whose foot takes the barcode. A new page
    // repeats the column heading, even when the break falls within the notes or the notice.
    void ensure_space(double threshold = BARCODE_RESERVE + 10) {
        if (y >= threshold) return;
        pdf_.add_page();
        page_header(title_ + " (cont.)");
        y = 682;
        column_heading();
    }

private:
    PdfDocument& pdf_;
    const Json& biz_;
    std::string title_, kind_, number_, date_;
};

}  // namespace

// Six fields in fixed order with the ASCII record separator between them. Blank fields keep their
// place, so there are five separators even if only the plate and the number are known. The vehicle
// comes from the document itself, not from its lines.
std::string invoice_barcode_value(const Json& doc) {
    const long long n = whole(doc, "invoice_number");
    const std::string number = n == 0 ? "PENDING" : std::to_string(n);
    const std::string rs(1, '\x1e');
    return join({trimmed(str(doc, "vin")), trimmed(str(doc, "plate")), trimmed(str(doc, "year")),
                 trimmed(str(doc, "make")), trimmed(str(doc, "model")), number},
                rs);
}

// Tries the VIN, the plate, the document's own lines and finally the customer, in that order. A
// blank key is skipped, and a search without a match falls through to the next. Where several
// vehicles share a VIN or plate, the one updated last is taken.
std::optional<Json> _best_vehicle_for_invoice(store::Db& db, const Json& doc) {
    const std::string vin = trimmed(str(doc, "vin"));
    const std::string plate = trimmed(str(doc, "plate"));
    const std::string customer_id = trimmed(str(doc, "customer_id"));
    const std::string invoice_id = trimmed(str(doc, "invoice_id"));
    if (!vin.empty()) {
        if (auto v = query_one(db, "SELECT * FROM vehicles WHERE vin = ? ORDER BY updated_at DESC LIMIT 1", vin))
            return v;
    }
    if (!plate.empty()) {
        if (auto v = query_one(db, "SELECT * FROM vehicles WHERE plate = ? ORDER BY updated_at DESC LIMIT 1", plate))
            return v;
    }
    if (!invoice_id.empty()) {
        if (auto v = query_one(db,
                               "SELECT vin, plate, year, make, model FROM invoice_lines WHERE invoice_id = ? "
                               "AND (vin <> '' OR plate <> '' OR year <> '' OR make <> '') ORDER BY id LIMIT 1",
                               invoice_id))
            return v;
    }
    if (!customer_id.empty()) {
        // Two rows are enough to tell one vehicle from several. With more than one there is no
        // saying which was meant, so none is returned.
        SQLite::Statement q(db, "SELECT * FROM vehicles WHERE customer_id = ? LIMIT 2");
        q.bind(1, customer_id);
        std::vector<Json> found;
        while (q.executeStep()) found.push_back(row_json(q));
        if (found.size() == 1) return found.front();
    }
    return std::nullopt;
}

// False means that no invoice has this id; nothing has been drawn or stored then. A barcode that
// could not be drawn still gives true.
bool generate_invoice_pdf(const std::string& invoice_id, store::Db& db, const std::string& out_path) {
    auto inv_opt = query_one(db, "SELECT * FROM invoices WHERE invoice_id = ?", invoice_id);
    if (!inv_opt) return false;
    const Json& inv = *inv_opt;

    std::vector<Json> lines;
    {
        SQLite::Statement q(db, "SELECT * FROM invoice_lines WHERE invoice_id = ? ORDER BY id ASC");
        q.bind(1, invoice_id);
        while (q.executeStep()) lines.push_back(row_json(q));
    }
    std::optional<Json> cust;
    // cust stays empty when the document has no customer id or no customer row matches it. The
    // bill-to block then prints only the names held by the document.
    if (!str(inv, "customer_id").empty())
        cust = query_one(db, "SELECT * FROM customers WHERE customer_id = ?", str(inv, "customer_id"));
    const Json biz = store::get_business_settings(db);

    std::cout << "[PDF] Generating " << invoice_id.substr(0, 8) << " with " << lines.size()
              << " line(s)" << std::endl;
    for (const auto& l : lines) {
        std::cout << "[PDF]   line " << str(l, "id") << ": service=" << str(l, "service")
                  << " vin=" << str(l, "vin") << " plate=" << str(l, "plate") << std::endl;
    }

    PdfDocument pdf;
    InvoiceLayout L(pdf, biz, inv);

    // Page 1 body.
    pdf.add_page();
    L.first_page_header();
    // Start of the bill-to block; the header has not moved y.
    L.y = 667;
    pdf.text(pdf.helvetica_bold(), FS_BOLD + 2, 40, L.y, "Bill To:");

    // Names on the document win over the customer record, which only fills in a missing company.
    // Address, phone and email come from the customer record alone.
    std::string company = trimmed(str(inv, "company_name"));
    if (company.empty() && cust) company = trimmed(str(*cust, "company_name"));
    std::string person = trimmed(str(inv, "first_name") + " " + str(inv, "last_name"));
    if (person.empty()) person = trimmed(str(inv, "customer_name"));
    std::string address, city_row, phone, email;
    if (cust) {
        address = trimmed(str(*cust, "address"));
        std::vector<std::string> parts;
        for (const char* k : {"city", "state", "zip"}) {
            const std::string v = trimmed(str(*cust, k));
            if (!v.empty()) parts.push_back(v);
        }
        city_row = join(parts, " ");
        phone = trimmed(str(*cust, "phone"));
        email = trimmed(str(*cust, "email"));
    }
    if (!company.empty()) {
        pdf.text(pdf.helvetica_bold(), FS_BOLD, 160, L.y, "Company: " + company);
        L.y -= LINE_H;
    }
    for (const std::string& row : {person, address.empty() ? std::string() : "Address: " + address, city_row,
                                   phone.empty() ? std::string() : "Phone: " + phone,
                                   email.empty() ? std::string() : "Email: " + email}) {
        // A blank entry takes no room, so the rows below it move up.
        if (row.empty()) continue;
        pdf.text(pdf.helvetica(), FS_BODY, 160, L.y, row);
        L.y -= LINE_H;
    }
    L.y -= 8;
    pdf.line(40, L.y, 572, L.y);
    L.y -= 16;
    L.column_heading();

    const std::string doc_vin = trimmed(str(inv, "vin"));
    const std::string doc_plate = trimmed(str(inv, "plate"));
    const std::string doc_year = trimmed(str(inv, "year"));
    const std::string doc_make = trimmed(str(inv, "make"));
    const std::string doc_model = trimmed(str(inv, "model"));

    // Prints an identification row and a description row, each made of its filled fields only. A
    // row with nothing in it is left out and y stays where it was.
    auto vehicle_rows = [&](const std::string& vin, const std::string& plate, const std::string& odometer,
                            const std::string& year, const std::string& make, const std::string& model) {
        std::vector<std::string> ident;
        if (!vin.empty()) ident.push_back("VIN: " + vin);
        if (!plate.empty()) ident.push_back("Plate: " + plate);
        if (!odometer.empty()) ident.push_back("Odometer: " + odometer);
        if (!ident.empty()) {
            pdf.text(pdf.helvetica_bold(), FS_BOLD, 70, L.y, join(ident, "    "));
            L.y -= LINE_H;
        }
        std::vector<std::string> veh;
        if (!year.empty()) veh.push_back("Year: " + year);
        if (!make.empty()) veh.push_back("Make: " + make);
        if (!model.empty()) veh.push_back("Model: " + model);
        if (!veh.empty()) {
            pdf.text(pdf.helvetica(), FS_BODY, 70, L.y, join(veh, "   "));
            L.y -= LINE_H;
        }
    };

    // Adds up the line prices, as a fallback for a document without a positive amount_cents.
    double subtotal = 0.0;
    if (!lines.empty()) {
        for (const auto& l : lines) {
            // Checked once per line, ahead of its vehicle rows, so that these are not parted from
            // the service they belong to.
            L.ensure_space();
            const std::string service = trimmed(str(l, "service"));
            std::string vin, plate, year, make, model;
            // A fee line has no vehicle, so even the document's own vehicle is not filled in.
            if (!is_fee_line(service)) {
                // Falls back field by field: a line holding only a plate keeps it and takes the
                // VIN, year, make and model from the document.
                auto pick = [](const std::string& own, const std::string& fallback) {
                    const std::string t = trimmed(own);
                    return t.empty() ? fallback : t;
                };
                vin = pick(str(l, "vin"), doc_vin);
                plate = pick(str(l, "plate"), doc_plate);
                year = pick(str(l, "year"), doc_year);
                make = pick(str(l, "make"), doc_make);
                model = pick(str(l, "model"), doc_model);
            }
            const std::string odometer = is_fee_line(service) ? std::string() : trimmed(str(l, "odometer"));
            const double price = num(l, "price");
            const double discount = num(l, "discount");
            subtotal += price;
            vehicle_rows(vin, plate, odometer, year, make, model);

            std::string text = service.empty() ? "Service Performed" : service;
            const std::string result = trimmed(str(l, "result"));
            const std::string cert = trimmed(str(l, "cert"));
            // The result is shown for this one service, as in "Smog Test (PASS)"; a certificate is
            // added to any service that has one.
            if (service == "Smog Test" && !result.empty()) text += " (" + result + ")";
            if (!cert.empty()) text += "  Cert: " + cert;
            pdf.text(pdf.helvetica(), FS_BODY, 90, L.y, "Service: " + text);
            pdf.text_right(pdf.helvetica(), FS_BODY, 542, L.y, format_money(price));
            L.y -= LINE_H;
            if (discount > 0) {
                // The price above is already after the discount: its amount
                // stays out of the amount column, which adds up to the total.
                pdf.text(pdf.helvetica(), FS_BODY, 90, L.y, "Discount (" + format_discount(discount) + " included)");
                L.y -= LINE_H;
            }
            L.y -= 6;
        }
    } else {
        // A document without lines prints as a single line made from its own fields. The database
        // is searched only when all five are blank, so a partly filled vehicle is not mixed with
        // details of another.
        std::string vin = doc_vin, plate = doc_plate, year = doc_year, make = doc_make, model = doc_model;
        if (vin.empty() && plate.empty() && year.empty() && make.empty() && model.empty()) {
            if (auto v = _best_vehicle_for_invoice(db, inv)) {
                vin = trimmed(str(*v, "vin"));
                plate = trimmed(str(*v, "plate"));
                year = trimmed(str(*v, "year"));
                make = trimmed(str(*v, "make"));
                model = trimmed(str(*v, "model"));
            }
        }
        vehicle_rows(vin, plate, "", year, make, model);
        const std::string notes = trimmed(str(inv, "notes"));
        // There are no line prices to add up here, so the stored cents stand in: 4995 becomes
        // 49.95.
        subtotal = static_cast<double>(whole(inv, "amount_cents")) / 100.0;
        pdf.text(pdf.helvetica(), FS_BODY, 90, L.y, "Service: " + (notes.empty() ? "Smog Inspection" : notes));
        pdf.text_right(pdf.helvetica(), FS_BODY, 542, L.y, format_money(subtotal));
        L.y -= LINE_H + 4;
    }

    // Totals.
    L.ensure_space(BARCODE_RESERVE + 70);
    pdf.line(40, L.y, 572, L.y);
    L.y -= 18;
    const long long cents = whole(inv, "amount_cents");
    // A positive stored amount wins over the sum of the lines: with 5000 cents both rows below
    // print 50.00, whatever the lines add up to. Zero or a missing amount falls back to the sum.
    const double due = cents > 0 ? static_cast<double>(cents) / 100.0 : subtotal;
    pdf.text_right(pdf.helvetica_bold(), FS_TOTAL, 572, L.y, "Subtotal: " + format_money(due));
    L.y -= 16;
    pdf.text_right(pdf.helvetica_bold(), FS_GTOTAL, 572, L.y, "Grand Total: " + format_money(due));
    L.y -= 24;
    const std::string method = trimmed(str(inv, "payment_method"));
    // An estimate shows no payment method, even if one is stored.
    if (whole(inv, "is_estimate") == 0 && !method.empty()) {
        pdf.text(pdf.helvetica(), FS_BODY, 70, L.y, "Payment Method: " + method);
        L.y -= LINE_H;
    }
    const std::string notes_raw = str(inv, "notes");
    if (!notes_raw.empty()) {
        L.y -= 10;
        L.ensure_space();
        pdf.text(pdf.helvetica_bold(), FS_LABEL, 70, L.y, "Notes:");
        L.y -= LINE_H;
        // Space is checked for every wrapped row, so long notes can run on over further pages.
        for (const auto& row : wrap_text(notes_raw, 95)) {
            L.ensure_space();
            pdf.text(pdf.helvetica(), FS_BODY, 90, L.y, row);
            L.y -= 12;
        }
    }

    // Notice.
    const std::string notice =
        replace_all(str(biz, "invoice_notice"), "{business_name}", trimmed(str(biz, "name")));
    // A notice of nothing but blanks takes no room at all.
    if (!trimmed(notice).empty()) {
        L.y -= 6;
        std::size_t start = 0;
        // Goes through the notice line by line; an empty line becomes a gap of 3 points. start may
        // equal the size, which happens after a closing newline and gives one last empty line. The
        // loop is left once no newline follows.
        while (start <= notice.size()) {
            const auto nl = notice.find('\n', start);
            const std::string raw = notice.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            const std::string line = trimmed(raw);
            if (line.empty()) {
                L.y -= 3;
            } else {
                // Wrapped to 150 where the notes use 95, as the notice is set in FS_NOTICE and its
                // rows are only 7 points apart.
                for (const auto& row : wrap_text(line, 150)) {
                    L.ensure_space(BARCODE_RESERVE + 8);
                    pdf.text(pdf.helvetica(), FS_NOTICE, 40, L.y, row);
                    L.y -= 7;
                }
            }
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        L.y -= 4;
    }

    // Signature.
    L.ensure_space(BARCODE_RESERVE + 70);
    // Leaves room to sign above the rule. The 70 points asked for above cover these 50 and the 14
    // below, so the X still stands at least 6 points over the reserve.
    L.y -= 50;
    pdf.text(pdf.helvetica(), FS_BODY, 70, L.y, "Customer Signature:");
    pdf.line(190, L.y, 572, L.y);
    L.y -= 14;
    pdf.text(pdf.helvetica(), FS_NOTICE, 190, L.y, "X");

    // Drawn after all text, when the current page is sure to be the last. A value that cannot be
    // encoded costs the barcode, not the document.
    if (!draw_barcode(pdf, invoice_barcode_value(inv))) {
        std::cout << "[PDF] Barcode skipped for " << invoice_id.substr(0, 8) << std::endl;
    }

    pdf.save(utf8_path(out_path));

    // Runs after the save and stores out_path just as it was passed in, replacing any earlier path
    // of this document.
    SQLite::Statement up(db, "UPDATE invoices SET pdf_path = ? WHERE invoice_id = ?");
    up.bind(1, out_path);
    up.bind(2, invoice_id);
    up.exec();
    std::cout << "[PDF] Saved " << out_path << std::endl;
    return true;
}

}  // namespace velmora::output
