// Rows of the document list: column texts, tags, filters, search and the
// batched vehicle resolution.
#include <gtest/gtest.h>

#include <QBrush>
#include <QItemSelectionModel>
#include <QTemporaryDir>
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "backoffice/doc_list_data.h"
#include "backoffice/doc_list_model.h"
#include "doc_fixtures.h"
#include "store/db.h"

#ifdef VELMORA_HAVE_OUTPUT
#include "output/invoice_pdf.h"
#endif

// Doc's members all have defaults; designated initializers name only the
// ones a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora::backoffice {
namespace {

using testing::Doc;
using testing::insert_customer;
using testing::insert_doc;
using testing::insert_line;
using testing::insert_vehicle;

// The date given to load_doc_list as today. Being a constant, it keeps the highlight independent
// of the clock; the case dated 2024-05-10 is the one meant to match it.
const std::string kToday = "2024-05-10";

// Gives each test its own migrated database file in a temporary directory, so rows inserted by one
// test can't show up in another test's list or counts.
class DocListData : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a
        // null db_ when the directory could not be made.
        ASSERT_TRUE(tmp_.isValid());
        const std::filesystem::path p = tmp_.path().toStdString() + "/local.db";
        // The order matters: the file is initialised, then migrated, and the connection the tests
        // work with is taken last, when the tables are ready for inserts.
        store::init_db(p);
        store::migrate_db(p);
        db_ = store::get_db(p);
    }

    const DocListRow& row_by_id(const std::vector<DocListRow>& rows, const std::string& id) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const DocListRow& r) { return r.invoice_id == id; });
        EXPECT_NE(it, rows.end()) << id;
        return *it;
    }

    // Declared before db_ on purpose or not, the order counts: members are destroyed in reverse,
    // so the connection pointer is let go before the directory and the database file in it are
    // removed.
    QTemporaryDir tmp_;
    store::DbPtr db_;
};

// One document and what its row must show. The cells follow the column order of kColumns;
// background is the stripe or today tag, and text_tag is the empty string where the row has no
// text colour.
struct CellCase {
    const char* what;
    Doc doc;
    std::array<const char*, kColumnCount> cells;
    const char* background;
    const char* text_tag;
};

// Dates run in insertion order, so position i is the case's index.
std::vector<CellCase> cell_cases() {
    // The dates 05-01, 05-02, 05-03, 05-10 and 05-11 give positions 0 to 4. Even positions expect
    // "even" and odd ones "odd", except the row dated kToday. A new case needs a date that keeps
    // this order, or the index comparison in the tests pairs it with the wrong row.
    std::vector<CellCase> cs;
    Doc d;
    d.id = "doc-pending";
    // Number 0 stands for a document that has no number yet; its cell shows an em dash, written
    // below as its three UTF-8 bytes.
    d.number = 0;
    d.date = "2024-05-01";
    // The blanks around the plate must be gone in the cell, which expects "7ABC123".
    d.plate = " 7ABC123 ";
    d.year = "2015";
    d.make = "FORD";
    d.model = "F150";
    // An empty state is shown as CA, while the lower-case "nv" of the next case comes out as NV.
    d.veh_state = "";
    d.first_name = "JOHN";
    d.last_name = "DOE";
    d.amount_cents = 12345;
    d.payment_method = "visa";
    // Stored in lower case, yet the cell reads PASS and the row gets pass_r, so the tag can't
    // depend on the case of the stored result.
    d.test_result = "pass";
    cs.push_back({"pending number, empty state, name from first and last", d,
                  {"7ABC123", "2015 FORD F150", "CA", "\xE2\x80\x94", "INVOICE", "JOHN DOE", "$123.45",
                   "PASS", "2024-05-01", "VISA"},
                  "even", "pass_r"});

    // Starting again from a default Doc keeps values of the previous case, such as its year and
    // last name, from leaking into this one.
    d = Doc{};
    d.id = "doc-estimate";
    d.number = 17;
    d.date = "2024-05-02";
    d.plate = "8XYZ999";
    // With no year set, the vehicle cell must read "HONDA CIVIC" without a blank in front: the
    // parts that are present are joined, not padded.
    d.make = "HONDA";
    d.model = "CIVIC";
    d.veh_state = "nv";
    // customer_name wins over the separate names: the first name set on the next line must not
    // appear in the cell.
    d.customer_name = "ACME FLEET";
    d.first_name = "IGNORED";
    d.amount_cents = 5000;
    // Being an estimate outranks the test result. The FAIL stored below leaves the result cell
    // empty, and the text tag is "estimate" rather than fail_r.
    d.is_estimate = 1;
    d.test_result = "FAIL";
    d.payment_method = "";
    cs.push_back({"estimate: purple, empty result, lower-case state", d,
                  {"8XYZ999", "HONDA CIVIC", "NV", "17", "ESTIMATE", "ACME FLEET", "$50.00", "", "2024-05-02", ""},
                  "odd", "estimate"});

    d = Doc{};
    d.id = "doc-retest";
    d.number = 1234;
    d.date = "2024-05-03";
    d.plate = "RT1";
    d.year = "1999";
    // 123456789 cents are 1234567 dollars and 89 cents, shown as "$1,234,567.89" with a comma at
    // each group of three digits.
    d.amount_cents = 123456789;
    // A retest shares the red fail_r tag with a failed test, though its cell keeps the text
    // RETEST.
    d.test_result = "RETEST";
    d.payment_method = "Mastercard";
    // A first name of blanks counts as missing and the last name is trimmed, so the cell is "LEE"
    // with no blank on either side.
    d.first_name = "  ";
    d.last_name = "LEE ";
    cs.push_back({"RETEST red, thousands separators", d,
                  {"RT1", "1999", "CA", "1234", "INVOICE", "LEE", "$1,234,567.89", "RETEST", "2024-05-03",
                   "MASTERCARD"},
                  "even", "fail_r"});

    d = Doc{};
    d.id = "doc-today";
    d.number = 9;
    // This row lands at position 3, which would be "odd"; the today tag replaces the stripe
    // instead of being added to it.
    d.date = kToday;
    d.plate = "TDY";
    // The minus sign goes after the dollar sign: -500 cents give "$-5.00".
    d.amount_cents = -500;
    d.test_result = "";
    cs.push_back({"today highlighted at an odd position, negative amount", d,
                  {"TDY", "", "CA", "9", "INVOICE", "", "$-5.00", "", "2024-05-10", "CASH"},
                  "today", ""});

    d = Doc{};
    d.id = "doc-fail";
    d.number = 10;
    // One day after kToday, at position 4: a later date gets no highlight, just its ordinary
    // "even" stripe.
    d.date = "2024-05-11";
    d.plate = "F1";
    d.test_result = "fail";
    d.amount_cents = 100000;
    cs.push_back({"FAIL red at an even position", d,
                  {"F1", "", "CA", "10", "INVOICE", "", "$1,000.00", "FAIL", "2024-05-11", "CASH"}, "even",
                  "fail_r"});
    return cs;
}

// Loads the cases through the database and compares each row's id, position, cell texts and tags
// before any model is involved, so a failure here points at the loading and not at the display.
TEST_F(DocListData, ColumnTextsAndTags) {
    const auto cases = cell_cases();
    for (const auto& c : cases) insert_doc(*db_, c.doc);
    const auto rows = load_doc_list(*db_, DocFilter::All, kToday);
    // Fatal, because the loop below uses the index of a case to read the row.
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const DocListRow& r = rows[i];
        EXPECT_EQ(r.invoice_id, cases[i].doc.id);
        EXPECT_EQ(r.position, static_cast<int>(i));
        // The column id printed on a mismatch tells which cell differs; SCOPED_TRACE adds the
        // case.
        for (int c = 0; c < kColumnCount; ++c)
            EXPECT_EQ(r.cells[static_cast<std::size_t>(c)], cases[i].cells[static_cast<std::size_t>(c)])
                << kColumns[static_cast<std::size_t>(c)].id;
        // The tags are C strings, so they are compared by content; EXPECT_EQ on them would compare
        // pointers.
        EXPECT_STREQ(background_tag(r.background), cases[i].background);
        EXPECT_STREQ(text_tag(r.text), cases[i].text_tag);
    }
}

// Repeats the same five cases through DocListModel, checking what a table view would ask for:
// captions, colours, tags, text and alignment by role.
TEST_F(DocListData, ModelShowsTagsColoursAndAlignment) {
    const auto cases = cell_cases();
    for (const auto& c : cases) insert_doc(*db_, c.doc);
    DocListModel m;
    // With an empty query the model shows the loaded rows unfiltered, so model row i is case i.
    m.set_rows(load_doc_list(*db_, DocFilter::All, kToday), "");
    ASSERT_EQ(m.rowCount(), 5);
    EXPECT_EQ(m.columnCount(), 10);

    const QStringList captions{"License #", "Vehicle", "State", "#",      "Type",
                               "Customer",  "Amount",  "Result", "Date", "Paid With"};
    for (int c = 0; c < 10; ++c) EXPECT_EQ(m.headerData(c, Qt::Horizontal).toString(), captions[c]);

    // The background is read at column 0 and the text colour at column 3. Both come back as a
    // QBrush inside a QVariant, and the colour name gives a "#rrggbb" string to compare.
    auto bg = [&](int row) { return m.data(m.index(row, 0), Qt::BackgroundRole).value<QBrush>().color().name(); };
    auto fg = [&](int row) { return m.data(m.index(row, 3), Qt::ForegroundRole); };
    EXPECT_EQ(bg(0), "#ffffff");
    EXPECT_EQ(bg(1), "#f6f8fc");
    // Row 3 is the one dated kToday. Its colour differs from the white of even rows and from the
    // pale tint of odd ones.
    EXPECT_EQ(bg(3), "#e0f7fa");
    EXPECT_EQ(fg(0).value<QBrush>().color().name(), "#16a34a");
    EXPECT_EQ(fg(1).value<QBrush>().color().name(), "#7c3aed");
    EXPECT_EQ(fg(2).value<QBrush>().color().name(), "#dc2626");
    // A row without a text tag must return an invalid QVariant, which leaves the view to draw with
    // its own default text colour.
    EXPECT_FALSE(fg(3).isValid());
    // The background tag comes first, followed by the text tag if there is one. Other tests rely
    // on this order when they take the front of the list as the stripe.
    EXPECT_EQ(m.data(m.index(1, 0), DocListModel::TagsRole).toStringList(), (QStringList{"odd", "estimate"}));
    EXPECT_EQ(m.data(m.index(3, 0), DocListModel::TagsRole).toStringList(), (QStringList{"today"}));
    // Row 0 is the document numbered 0, so the dash made by the loader must survive the conversion
    // from UTF-8 to QString.
    EXPECT_EQ(m.data(m.index(0, 3)).toString(), QStringLiteral("—"));

    // The returned alignment also carries a vertical part; masking it off lets the horizontal part
    // be compared alone.
    auto align = [&](int col) {
        return m.data(m.index(0, col), Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignHorizontal_Mask;
    };
    EXPECT_EQ(align(ColPlate), Qt::AlignLeft);
    EXPECT_EQ(align(ColState), Qt::AlignHCenter);
    EXPECT_EQ(align(ColNumber), Qt::AlignHCenter);
    EXPECT_EQ(align(ColType), Qt::AlignHCenter);
    EXPECT_EQ(align(ColCustomer), Qt::AlignLeft);
    EXPECT_EQ(align(ColAmount), Qt::AlignRight);
    EXPECT_EQ(align(ColResult), Qt::AlignHCenter);
    EXPECT_EQ(align(ColDate), Qt::AlignLeft);
    EXPECT_EQ(align(ColPaidWith), Qt::AlignLeft);
}

// The insertion order c, a, b differs from the expected a, b, c. Document a has the highest number
// but the earliest date, so date comes first; b and c share a date and are ordered by numbers 2
// and 5.
TEST_F(DocListData, OrderIsDateThenNumber) {
    insert_doc(*db_, Doc{.id = "c", .number = 5, .date = "2024-02-01"});
    insert_doc(*db_, Doc{.id = "a", .number = 7, .date = "2024-01-01"});
    insert_doc(*db_, Doc{.id = "b", .number = 2, .date = "2024-02-01"});
    const auto rows = load_doc_list(*db_, DocFilter::All, kToday);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].invoice_id, "a");
    EXPECT_EQ(rows[1].invoice_id, "b");
    EXPECT_EQ(rows[2].invoice_id, "c");
}

// The four documents cover both values of is_estimate combined with both values of from_mobile. A
// mobile estimate therefore belongs to Estimates and to Mobile, and a mobile invoice to Invoices
// and to Mobile.
TEST_F(DocListData, Filters) {
    insert_doc(*db_, Doc{.id = "local-inv", .date = "2024-01-01"});
    insert_doc(*db_, Doc{.id = "local-est", .date = "2024-01-02", .is_estimate = 1});
    insert_doc(*db_, Doc{.id = "mobile-inv", .date = "2024-01-03", .from_mobile = 1});
    insert_doc(*db_, Doc{.id = "mobile-est", .date = "2024-01-04", .is_estimate = 1, .from_mobile = 1});
    struct Case {
        const char* caption;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"All", {"local-inv", "local-est", "mobile-inv", "mobile-est"}},
        {"Invoices", {"local-inv", "mobile-inv"}},
        {"Estimates", {"local-est", "mobile-est"}},
        {"Mobile", {"mobile-inv", "mobile-est"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        // Going through the caption also tests the mapping from the drop-down text to the filter.
        const auto rows = load_doc_list(*db_, filter_from_caption(c.caption), kToday);
        std::vector<std::string> ids;
        for (const auto& r : rows) ids.push_back(r.invoice_id);
        // Comparing whole vectors checks the order as well as the membership, here the order by
        // date.
        EXPECT_EQ(ids, c.ids);
        // Stripes count the documents the filter read.
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].position, static_cast<int>(i));
    }
}

// Runs queries on the index directly, then through the model. Positions are given at load time and
// not at search time, which is why a row keeps its stripe when its neighbours are hidden.
TEST_F(DocListData, SearchIgnoresCaseFindsHiddenVinAndKeepsStripes) {
    insert_doc(*db_, Doc{.id = "ford", .number = 101, .date = "2024-01-01", .plate = "P1", .vin = "1FTFW1ET5DFC10312",
                         .year = "2013", .make = "FORD", .model = "F150", .customer_name = "MUÑOZ"});
    insert_doc(*db_, Doc{.id = "honda", .number = 102, .date = "2024-01-02", .plate = "P2", .make = "HONDA"});
    insert_doc(*db_, Doc{.id = "ford2", .number = 103, .date = "2024-01-03", .plate = "P3", .make = "FORD",
                         .payment_method = "amex"});
    const auto rows = load_doc_list(*db_, DocFilter::All, kToday);
    // The index is built from a copy, so rows stays as loaded for the id lookup in the loop and
    // for set_rows further down.
    auto indexed = rows;
    const SearchIndex index(indexed);

    struct Case {
        const char* raw;
        std::vector<std::string> ids;
    };
    // The queries run one after another on one index. "ford" comes back after queries that found
    // nothing, which shows that an earlier search leaves no trace in a later one. The padded "
    // FoRd  " works because normalize_query trims and lower-cases it.
    const Case cases[] = {
        {"ford", {"ford", "ford2"}},
        {"  FoRd  ", {"ford", "ford2"}},
        {"W1ET5D", {"ford"}},     // VIN part: no column shows it
        {"muñoz", {"ford"}},      // non-ASCII lower-casing
        {"MUÑOZ", {"ford"}},
        {"102", {"honda"}},
        {"invoice", {"ford", "honda", "ford2"}},
        {"amex", {"ford2"}},
        {"2024-01-02", {"honda"}},
        {"nothing-like-this", {}},
        {"cash 103", {}},  // end of one row and start of the next
        {"ford", {"ford", "ford2"}},
        {"", {"ford", "honda", "ford2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        std::vector<std::string> ids;
        // match returns row indexes in list order, so the ids can be compared as a sequence. An
        // empty query returns the index of each row.
        for (int i : index.match(normalize_query(c.raw))) ids.push_back(rows[static_cast<std::size_t>(i)].invoice_id);
        EXPECT_EQ(ids, c.ids);
    }

    // The two remaining FORD rows are both at even positions: same stripe.
    DocListModel m;
    m.set_rows(rows, normalize_query("ford"));
    ASSERT_EQ(m.rowCount(), 2);
    EXPECT_EQ(m.data(m.index(0, 0), DocListModel::TagsRole).toStringList().front(), "even");
    EXPECT_EQ(m.data(m.index(1, 0), DocListModel::TagsRole).toStringList().front(), "even");
    // "honda" was hidden by the previous query. It can come back without another set_rows because
    // the model keeps the rows it is not showing.
    m.set_query(normalize_query("honda"));
    ASSERT_EQ(m.rowCount(), 1);
    EXPECT_EQ(m.invoice_id(0), "honda");
    // The row is now alone at model row 0, but its loaded position is 1, so its tag stays "odd".
    EXPECT_EQ(m.data(m.index(0, 0), DocListModel::TagsRole).toStringList().front(), "odd");
}

// The document stores a VIN without plate, year, make or model. These are taken from the
// customer's vehicle when the list loads, while the search text still holds the document's own
// VIN.
TEST_F(DocListData, MobileDocumentGetsResolvedVehicleButKeepsItsVin) {
    insert_customer(*db_, "cust-1");
    insert_vehicle(*db_, "cust-1", "VINOLD", "OLDPLATE", "2001", "TOYOTA", "CAMRY", "2024-01-01T00:00:00");
    // Same VIN as the row above with a later timestamp: this is the one to be used, and the plate,
    // year and model must come from it together.
    insert_vehicle(*db_, "cust-1", "VINOLD", "NEWPLATE", "2002", "TOYOTA", "COROLLA", "2024-03-01T00:00:00");
    insert_doc(*db_, Doc{.id = "m1", .number = 5, .vin = "VINOLD", .customer_id = "cust-1", .from_mobile = 1});
    auto rows = load_doc_list(*db_, DocFilter::All, kToday);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cells[ColPlate], "NEWPLATE");
    EXPECT_EQ(rows[0].cells[ColVehicle], "2002 TOYOTA COROLLA");
    const SearchIndex index(rows);
    EXPECT_EQ(index.match(normalize_query("corolla")).size(), 1u);
    EXPECT_EQ(index.match(normalize_query("vinold")).size(), 1u);
    // The search text is built from the chosen vehicle, so the model of the older CAMRY row must
    // not be found.
    EXPECT_EQ(index.match(normalize_query("camry")).size(), 0u);
}

TEST_F(DocListData, ModelOnlyVehicleDataIsNotResolved) {
    // A document with only its model set has vehicle data of its own.
    insert_customer(*db_, "cust-1");
    // The customer's single vehicle would be the fallback for a document without vehicle data.
    // Finding "ONLY" or "2010 KIA RIO" in the row would mean that the model had been overlooked.
    insert_vehicle(*db_, "cust-1", "", "ONLY", "2010", "KIA", "RIO", "2024-01-01T00:00:00");
    insert_doc(*db_, Doc{.id = "x", .model = "SOUL", .customer_id = "cust-1"});
    const auto rows = load_doc_list(*db_, DocFilter::All, kToday);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cells[ColPlate], "");
    EXPECT_EQ(rows[0].cells[ColVehicle], "SOUL");
}

// Every kind of resolution case, checked against the one-document resolution
// the invoice PDF uses.
TEST_F(DocListData, BatchedResolutionMatchesTheSingleOne) {
    // The customers set up the fallbacks: c-one has a single vehicle, c-two has two and so no
    // clear choice, c-none has none, and c-vin owns the vehicles that are looked up by VIN.
    insert_customer(*db_, "c-two");
    insert_customer(*db_, "c-one");
    insert_customer(*db_, "c-none");
    insert_customer(*db_, "c-vin");
    insert_vehicle(*db_, "c-vin", "VIN-A", "PA", "2010", "MAZDA", "3", "2024-01-01T00:00:00");
    insert_vehicle(*db_, "c-vin", "VIN-A", "PB", "2011", "MAZDA", "6", "2024-02-01T00:00:00");
    insert_vehicle(*db_, "c-vin", "VIN-B", "PLATE-B", "2012", "BMW", "X5", "2024-01-01T00:00:00");
    insert_vehicle(*db_, "c-one", "VIN-ONE", "ONE", "2018", "TESLA", "3", "2024-01-01T00:00:00");
    insert_vehicle(*db_, "c-two", "VIN-T1", "T1", "2018", "AUDI", "A4", "2024-01-01T00:00:00");
    insert_vehicle(*db_, "c-two", "VIN-T2", "T2", "2019", "AUDI", "A6", "2024-01-01T00:00:00");

    struct Case {
        const char* what;
        Doc doc;
        bool lines;
        // No value means that nothing may be resolved for the document.
        std::optional<std::array<const char*, 3>> expect;  // plate, year, make
    };
    // The cases follow the steps of the resolution: VIN, then document lines, then the customer's
    // single vehicle. d1 names customer c-two but finds a vehicle of c-vin, so the VIN lookup is
    // not tied to the customer. d7 differs from VIN-A by case alone and finds nothing.
    std::vector<Case> cases = {
        {"latest by VIN", Doc{.id = "d1", .vin = "VIN-A", .customer_id = "c-two"}, false,
         std::array<const char*, 3>{"PB", "2011", "MAZDA"}},
        {"VIN with blanks", Doc{.id = "d2", .vin = "  VIN-B ", .customer_id = ""}, false,
         std::array<const char*, 3>{"PLATE-B", "2012", "BMW"}},
        {"VIN unknown, first line with vehicle data", Doc{.id = "d3", .vin = "NOPE", .customer_id = "c-two"}, true,
         std::array<const char*, 3>{"LP2", "2005", "GMC"}},
        {"only vehicle of the customer", Doc{.id = "d4", .customer_id = "c-one"}, false,
         std::array<const char*, 3>{"ONE", "2018", "TESLA"}},
        {"two vehicles: nothing", Doc{.id = "d5", .customer_id = "c-two"}, false, std::nullopt},
        {"customer without vehicles", Doc{.id = "d6", .customer_id = "c-none"}, false, std::nullopt},
        {"case matters", Doc{.id = "d7", .vin = "vin-a"}, false, std::nullopt},
    };
    for (auto& c : cases) insert_doc(*db_, c.doc);
    // d3: a model-only line does not count; the second line does.
    insert_line(*db_, "d3", "", "", "", "", "ONLYMODEL");
    // The third line has plate, year and make too, so expecting LP2 also checks that the first
    // usable line is taken.
    insert_line(*db_, "d3", "", "LP2", "2005", "GMC", "SIERRA");
    insert_line(*db_, "d3", "", "LP3", "2006", "GMC", "YUKON");

    std::vector<VehicleKey> keys;
    // The keys are built in case order, and the result at index i belongs to key i. An unresolved
    // document keeps its slot as an empty value, so nothing shifts.
    for (const auto& c : cases) keys.push_back({c.doc.vin, c.doc.plate, c.doc.customer_id, c.doc.id});
    const auto found = best_vehicles_for_invoices(*db_, keys);
    ASSERT_EQ(found.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Fatal, because the comparisons below read the expected values through the optional.
        ASSERT_EQ(found[i].has_value(), cases[i].expect.has_value());
        if (found[i]) {
            EXPECT_EQ(found[i]->plate, (*cases[i].expect)[0]);
            EXPECT_EQ(found[i]->year, (*cases[i].expect)[1]);
            EXPECT_EQ(found[i]->make, (*cases[i].expect)[2]);
        }
#ifdef VELMORA_HAVE_OUTPUT
        // The single resolution takes a JSON document, so the four fields of the key are passed
        // under their names. Comparing the two results keeps the list and the PDF from naming
        // different vehicles for one invoice.
        const nlohmann::ordered_json doc = {{"vin", cases[i].doc.vin},
                                            {"plate", cases[i].doc.plate},
                                            {"customer_id", cases[i].doc.customer_id},
                                            {"invoice_id", cases[i].doc.id}};
        const auto single = output::_best_vehicle_for_invoice(*db_, doc);
        ASSERT_EQ(single.has_value(), found[i].has_value());
        if (single) {
            EXPECT_EQ((*single)["plate"].get<std::string>(), found[i]->plate);
            EXPECT_EQ((*single)["year"].get<std::string>(), found[i]->year);
            EXPECT_EQ((*single)["make"].get<std::string>(), found[i]->make);
            // The model has no place in the expected triple; it is checked here against the single
            // resolution.
            EXPECT_EQ((*single)["model"].get<std::string>(), found[i]->model);
        }
#endif
    }
}

// Callback for sqlite3_trace_v2. The context pointer is the one given at registration, here the
// address of the test's counter.
int count_statements(unsigned, void* ctx, void*, void*) {
    ++*static_cast<int*>(ctx);
    return 0;
}

TEST_F(DocListData, RefreshDoesNotQueryPerRow) {
    // 300 documents from another device, each resolved differently.
    for (int i = 0; i < 100; ++i) {
        // Each round adds three documents, one per way of resolving: by VIN, by a document line,
        // and by the customer's single vehicle. A hundred rounds make the 300 rows checked below.
        const std::string cid = "cust-" + std::to_string(i);
        insert_customer(*db_, cid);
        insert_vehicle(*db_, cid, "VIN" + std::to_string(i), "PL" + std::to_string(i), "2000", "MAKE", "M",
                       "2024-01-01T00:00:00");
        insert_doc(*db_, Doc{.vin = "VIN" + std::to_string(i), .customer_id = cid, .from_mobile = 1});
        const std::string by_line = "line-" + std::to_string(i);
        insert_doc(*db_, Doc{.id = by_line, .from_mobile = 1});
        insert_line(*db_, by_line, "", "LN" + std::to_string(i), "2001", "MK", "X");
        insert_doc(*db_, Doc{.customer_id = cid, .from_mobile = 1});
    }
    int statements = 0;
    // SQLITE_TRACE_STMT reports when a prepared statement starts running on this connection. It is
    // registered after the inserts, so the counter sees just the statements of the load.
    sqlite3_trace_v2(db_->getHandle(), SQLITE_TRACE_STMT, count_statements, &statements);
    const auto rows = load_doc_list(*db_, DocFilter::All, kToday);
    // Turned off with an empty mask and no callback before the counter, a local variable, goes out
    // of scope.
    sqlite3_trace_v2(db_->getHandle(), 0, nullptr, nullptr);
    ASSERT_EQ(rows.size(), 300u);
    // A load that skipped the resolution would also use few statements; requiring a plate in each
    // row rules that out.
    for (const auto& r : rows) EXPECT_FALSE(r.cells[ColPlate].empty()) << r.invoice_id;
    // The documents, then at most one query per resolution step.
    EXPECT_LE(statements, 5);
}

// The anchored scan and the narrowing against a plain find per text, over
// texts from a small alphabet (many partial matches, matches at row ends).
TEST(DocListSearchIndex, AgreesWithPlainFind) {
    // A fixed seed makes std::mt19937 yield the same numbers in each run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    const std::string alphabet = "ab c";
    std::vector<DocListRow> rows(400);
    std::vector<std::string> texts;
    for (auto& r : rows) {
        // Lengths run from 0 to 11, so some texts are empty and must not match any query of one or
        // more characters.
        const std::size_t len = rng() % 12;
        for (std::size_t i = 0; i < len; ++i) r.search.push_back(alphabet[rng() % alphabet.size()]);
        texts.push_back(r.search);
    }
    const SearchIndex index(rows);
    ASSERT_EQ(index.size(), rows.size());
    // The queries have 1 to 4 characters and may begin or end with a blank. They go to match as
    // they are, without normalize_query, so that it is compared with std::string::find on equal
    // terms.
    for (int t = 0; t < 300; ++t) {
        std::string q;
        const std::size_t len = 1 + rng() % 4;
        for (std::size_t i = 0; i < len; ++i) q.push_back(alphabet[rng() % alphabet.size()]);
        std::vector<int> expect;
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i].find(q) != std::string::npos) expect.push_back(static_cast<int>(i));
        ASSERT_EQ(index.match(q), expect) << "'" << q << "'";
        // Typing one more character can only narrow the result: a text containing "ab" also
        // contains "a". match_within therefore searches just the rows found for the prefix and
        // must agree with a full search. For a one-character query the prefix is empty and yields
        // the full list.
        const std::string prefix = q.substr(0, q.size() - 1);
        EXPECT_EQ(index.match_within(q, index.match(prefix)), expect) << "'" << q << "'";
    }
}

TEST(DocListText, MoneyFormat) {
    // The values sit on the edges: 5 cents need a padding zero, 99999 and 100000 lie on both sides
    // of the first comma, and 123456789012 does not fit into 32 bits.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "$0.00"},          {5, "$0.05"},           {99999, "$999.99"},
        {100000, "$1,000.00"}, {-500, "$-5.00"},       {123456789012, "$1,234,567,890.12"},
        {-100000, "$-1,000.00"},
    };
    for (const auto& [cents, text] : cases) EXPECT_EQ(format_cents(cents), text) << cents;
}

}  // namespace
}  // namespace velmora::backoffice

namespace velmora::backoffice {
namespace {

// What a model shows, row by row: id, every cell and the tags.
std::vector<std::string> shown(const DocListModel& m) {
    // Turns the display into plain strings, so two models can be compared with one assertion. The
    // position is included because rows at positions 0 and 2 are both "even", and the tag alone
    // would hide a wrong number.
    std::vector<std::string> out;
    for (int r = 0; r < m.rowCount(); ++r) {
        std::string line = m.invoice_id(r);
        for (int c = 0; c < kColumnCount; ++c) line += "|" + m.index(r, c).data().toString().toStdString();
        line += "|" + m.index(r, 0).data(DocListModel::TagsRole).toStringList().join(",").toStdString();
        line += "|" + std::to_string(m.index(r, 0).data(DocListModel::PositionRole).toInt());
        out.push_back(std::move(line));
    }
    return out;
}

// Rounds of random saves, edits (some moving a row by its date), and
// deletes, each applied by id to a list kept open, which must then show
// exactly what a full refresh shows, under each filter and search, also
// after a search typed between the rounds.
TEST_F(DocListData, AppliedRowsShowWhatAFullRefreshShows) {
    struct Case {
        DocFilter filter;
        const char* query;
    };
    // These pairs cover no restriction, a search alone, a filter alone and both together, so a
    // changed row can enter or leave the shown list for either reason.
    const Case cases[] = {{DocFilter::All, ""}, {DocFilter::All, "ford"}, {DocFilter::Estimates, ""},
                          {DocFilter::Mobile, "an"}};
    const char* const makes[] = {"FORD", "HONDA", "KIA"};
    const char* const names[] = {"ANN", "DAN", "BOB"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kFilterCaptions[static_cast<std::size_t>(c.filter)]) + " / " + c.query);
        // The fixture's database is shared by the four cases. Emptying the table, seeding again
        // and restarting the numbers gives each case the same history of edits.
        db_->exec("DELETE FROM invoices");
        std::mt19937 rng(11);
        int next = 0;
        auto save = [&](const std::string& id) {
            // One number decides the whole document. With k = 217 the date is 2024-02-17, the make
            // HONDA, the name ANN and the result PASS, and it is neither an estimate nor from
            // mobile.
            const int k = static_cast<int>(rng() % 1000);
            // Deleting first lets one function serve new and existing ids; for a new id the
            // statement finds no row.
            db_->exec("DELETE FROM invoices WHERE invoice_id = '" + id + "'");
            insert_doc(*db_, Doc{.id = id,
                                 .number = ++next,  // unique: no ties in the order
                                 .date = "2024-0" + std::to_string(1 + k % 9) + "-1" + std::to_string(k % 10),
                                 .plate = "P" + std::to_string(k),
                                 .make = makes[k % 3],
                                 .customer_name = names[(k / 3) % 3],
                                 .amount_cents = k,
                                 .is_estimate = k % 4 == 0,
                                 .from_mobile = k % 3 == 0,
                                 .test_result = k % 2 ? "PASS" : "FAIL"});
        };
        for (int i = 0; i < 40; ++i) save("d" + std::to_string(i));
        DocListModel open;
        open.set_rows(load_doc_list(*db_, c.filter, kToday), normalize_query(c.query));
        for (int round = 0; round < 12; ++round) {
            std::vector<std::string> ids;
            for (int k = 0; k < 6; ++k) {
                const std::string id = "d" + std::to_string(rng() % 50);  // some new
                if (rng() % 4 == 0)
                    db_->exec("DELETE FROM invoices WHERE invoice_id = '" + id + "'");
                else
                    save(id);
                // The id is noted whether it was saved or deleted. An id that load_doc_rows brings
                // no row for, because it is gone or outside the filter, is how apply_rows learns
                // to take the row out.
                ids.push_back(id);
            }
            ids.push_back(ids.front());  // named twice in one pass
            open.apply_rows(ids, load_doc_rows(*db_, c.filter, kToday, ids));
            if (round == 6) open.set_query(normalize_query(c.query));  // rows back in one index
            DocListModel full;
            full.set_rows(load_doc_list(*db_, c.filter, kToday), normalize_query(c.query));
            // Fatal, so the first round that differs is reported and later rounds don't add errors
            // that follow from it.
            ASSERT_EQ(shown(open), shown(full)) << "round " << round;
        }
    }
}


// A pass that takes several shown rows out is one change of layout for the
// views (a table view walks all its rows for each row removed); the
// selection, the current row and any other held index stay on their
// documents, and a document that went leaves nothing selected behind.
TEST_F(DocListData, APassTakingOutSeveralRowsKeepsTheSelectionOnItsDocuments) {
    // Rows d0 to d9 are dated 2024-01-10 to 2024-01-19, so at first row i shows document di.
    for (int i = 0; i < 10; ++i)
        insert_doc(*db_, Doc{.id = "d" + std::to_string(i), .number = i + 1,
                             .date = "2024-01-1" + std::to_string(i)});
    DocListModel m;
    m.set_rows(load_doc_list(*db_, DocFilter::All, kToday), "");
    QItemSelectionModel sel(&m);
    // The Rows flag extends the selection over the full row. selectedRows, used below, returns
    // only rows whose columns are all selected.
    sel.setCurrentIndex(m.index(m.row_of("d5"), 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // A persistent index is kept up to date by the model itself, apart from any selection, so it
    // checks that the model remaps held indexes when the layout changes.
    const QPersistentModelIndex held = m.index(m.row_of("d7"), 3);
    int removed = 0, inserted = 0, layouts = 0;
    QObject::connect(&m, &QAbstractItemModel::rowsRemoved, [&] { ++removed; });
    QObject::connect(&m, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
    QObject::connect(&m, &QAbstractItemModel::layoutChanged, [&] { ++layouts; });
    // Mirrors how an open list is updated: the database has already changed, the named rows are
    // read again, and the model gets the ids along with what was found.
    auto pass = [&](const std::vector<std::string>& ids) {
        m.apply_rows(ids, load_doc_rows(*db_, DocFilter::All, kToday, ids));
    };
    auto selected_ids = [&] {
        std::vector<std::string> out;
        for (const QModelIndex& i : sel.selectedRows()) out.push_back(m.invoice_id(i.row()));
        return out;
    };

    // Two go before the selection and one after; one moves to the end by
    // its date and a new one comes first.
    db_->exec("DELETE FROM invoices WHERE invoice_id IN ('d1', 'd3', 'd8')");
    db_->exec("UPDATE invoices SET invoice_date = '2024-02-01' WHERE invoice_id = 'd2'");
    insert_doc(*db_, Doc{.id = "n0", .number = 20, .date = "2023-12-31"});
    pass({"d1", "d3", "d8", "d2", "n0"});
    // Ten rows less three deleted plus one new leave n0, d0, d4, d5, d6, d7, d9, d2. The whole
    // pass must arrive as one layoutChanged, with no row signals beside it.
    EXPECT_EQ(layouts, 1);
    EXPECT_EQ(removed + inserted, 0);
    EXPECT_EQ(m.rowCount(), 8);
    EXPECT_EQ(m.invoice_id(0), "n0");
    EXPECT_EQ(m.invoice_id(7), "d2");
    // d5 moved from row 5 to row 3. The selection has to follow the document and not the row
    // number.
    EXPECT_EQ(selected_ids(), std::vector<std::string>{"d5"});
    EXPECT_EQ(m.invoice_id(sel.currentIndex().row()), "d5");
    ASSERT_TRUE(held.isValid());
    EXPECT_EQ(m.invoice_id(held.row()), "d7");
    EXPECT_EQ(held.column(), 3);

    // The selected document goes, with another one: nothing stays selected.
    db_->exec("DELETE FROM invoices WHERE invoice_id IN ('d5', 'd6')");
    pass({"d5", "d6"});
    EXPECT_EQ(layouts, 2);
    EXPECT_TRUE(selected_ids().empty());
    // The current index must become invalid as well; left on its old row number it would point at
    // another document.
    EXPECT_FALSE(sel.currentIndex().isValid());
    EXPECT_EQ(m.invoice_id(held.row()), "d7");

    // A single row out is announced as such.
    db_->exec("DELETE FROM invoices WHERE invoice_id = 'd0'");
    pass({"d0"});
    // The layout count stays at 2: taking out a single row uses rowsRemoved instead, and d7 is
    // still followed by the held index.
    EXPECT_EQ(layouts, 2);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(m.invoice_id(held.row()), "d7");
}

}  // namespace
}  // namespace velmora::backoffice
