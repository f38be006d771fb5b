/*
 * Checks how typed customers and vehicles are matched to stored rows, how phone numbers and names
 * are tidied, and when a document's PDF may be deleted. The matching calls return an id, so the
 * tests compare ids to tell a found row from a new one and then count rows to catch stray inserts.
 * Vehicles refer to a customer, so one is created first. The PDF tests insert invoice rows
 * directly, because the path checks depend on which stored documents name a file.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/paths.h"
#include "store/pdf_files.h"
#include "store/records.h"
#include "temp_env.h"

using namespace velmora;
using store::CustomerFields;

namespace {

// The test framework builds a new fixture for each test, so rows do not carry over. Members are
// destroyed in reverse order, which releases db before env; keep them declared in this order.
class Records : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ensure_data_dir();
        store::init_db();
        store::migrate_db();
        db = store::get_db();
    }
    int count(const char* table) {
        // A table name cannot be bound as an SQL parameter, so it is joined into the text.
        return db->execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt();
    }
    // Returns the first column of the first row. A query without rows throws, so a missing record
    // fails the test and is not mistaken for an empty value.
    std::string col(const std::string& sql) { return db->execAndGet(sql).getString(); }
    test_support::TempEnv env;
    store::DbPtr db;
};

}  // namespace

TEST_F(Records, CustomerMatchingKeys) {
    std::string ann = store::get_or_create_customer_id(*db, "Ann", "", "");
    // Same first name, empty last name: found again.
    EXPECT_EQ(store::get_or_create_customer_id(*db, "ANN", "", ""), ann);
    // Case and outer blanks do not count. Once a person's name is given, the company takes no part
    // in the match, so ANN is found although no company is stored for her.
    EXPECT_EQ(store::get_or_create_customer_id(*db, "  ann ", " ", "IGNORED CO"), ann);

    std::string acme = store::get_or_create_customer_id(*db, "", "", "Acme Fleet");
    EXPECT_NE(acme, ann);
    for (const char* typed : {"ACME FLEET", "acme fleet", "Acme Fleet"})
        EXPECT_EQ(store::get_or_create_customer_id(*db, "", "", typed), acme) << typed;

    // A person key also finds a company whose name is that person's name.
    std::string jo = store::get_or_create_customer_id(*db, "", "", "JO SMITH");
    // First and last name are joined with a space for this comparison, so "Jo" and "Smith" meet
    // the company "JO SMITH".
    EXPECT_EQ(store::get_or_create_customer_id(*db, "Jo", "Smith", ""), jo);
    // The earliest of two equal keys wins.
    db->exec("INSERT INTO customers (customer_id, first_name, created_at, updated_at) VALUES "
             "('later', 'ANN', 't', 't')");
    EXPECT_EQ(store::get_or_create_customer_id(*db, "Ann", "", ""), ann);
    // The four rows are Ann, Acme, Jo Smith and 'later'; none of the repeated lookups added one.
    EXPECT_EQ(count("customers"), 4);
}

TEST_F(Records, NamelessCustomersAreNeverMerged) {
    // An empty name is no key. If it were, customers entered without a name would all share a
    // single row and overwrite each other.
    std::string a = store::upsert_customer(*db, CustomerFields{});
    std::string b = store::upsert_customer(*db, CustomerFields{});
    EXPECT_NE(a, b);
    EXPECT_EQ(count("customers"), 2);
}

TEST_F(Records, UpsertCustomerOverwritesEveryFieldAndInsertsUnknownIds) {
    CustomerFields c{"BOB", "LEE", "", "805-555-0100", "b@x.com", "1 MAIN", "OJAI", "CA", "93023"};
    std::string id = store::upsert_customer(*db, c);
    EXPECT_EQ(col("SELECT zip FROM customers WHERE customer_id='" + id + "'"), "93023");
    // Empty form fields erase what was stored.
    CustomerFields later{"BOB", "LEE", "", "", "", "", "", "", ""};
    // Found by name, since no id is passed. The update replaces the whole record and does not keep
    // old values where the new ones are blank.
    EXPECT_EQ(store::upsert_customer(*db, later), id);
    EXPECT_EQ(col("SELECT phone || zip || city FROM customers WHERE customer_id='" + id + "'"), "");
    EXPECT_EQ(count("customers"), 1);

    // A pulled id that no row has: exactly one new row, flagged synced.
    EXPECT_EQ(store::upsert_customer(*db, c, 1, "remote-1"), "remote-1");
    // Bob Lee is on file already, yet a second row appears: a given id decides over the name.
    EXPECT_EQ(count("customers"), 2);
    EXPECT_EQ(db->execAndGet("SELECT synced FROM customers WHERE customer_id='remote-1'").getInt(), 1);
}

TEST_F(Records, VehicleMatching) {
    std::string c1 = store::get_or_create_customer_id(*db, "A", "B", "");
    std::string c2 = store::get_or_create_customer_id(*db, "C", "D", "");
    std::string v = store::upsert_vehicle(*db, c1, "VIN1", "PLATE1", "FORD", "F150", "2010");

    // Matched by plate: gets the new VIN and moves to the new customer.
    EXPECT_EQ(store::upsert_vehicle(*db, c2, "VIN2", "PLATE1", "FORD", "F150", "2010"), v);
    EXPECT_EQ(col("SELECT vin || '/' || customer_id FROM vehicles"), "VIN2/" + c2);
    // Matched with an empty VIN given: the stored VIN is erased.
    EXPECT_EQ(store::upsert_vehicle(*db, c2, "", "PLATE1", "FORD", "F150", "2010"), v);
    EXPECT_EQ(col("SELECT vin FROM vehicles"), "");
    // Matched by VIN alone.
    store::upsert_vehicle(*db, c2, "VIN3", "PLATE1", "", "", "");
    // The call before gave this vehicle VIN3. NEWPLATE matches nothing, so the search falls back
    // to the VIN and finds the same row.
    EXPECT_EQ(store::upsert_vehicle(*db, c1, "VIN3", "NEWPLATE", "", "", ""), v);
    // Empty plate and VIN match nothing.
    std::string blank1 = store::upsert_vehicle(*db, c1, "", "", "X", "", "");
    std::string blank2 = store::upsert_vehicle(*db, c1, "", "", "Y", "", "");
    EXPECT_NE(blank1, blank2);
    // One row for the vehicle that was changed throughout, plus the two blank ones.
    EXPECT_EQ(count("vehicles"), 3);
}

TEST_F(Records, PlateWinsOverVinWhenTheyNameDifferentVehicles) {
    std::string c = store::get_or_create_customer_id(*db, "A", "", "");
    std::string byPlate = store::upsert_vehicle(*db, c, "", "P1", "", "", "");
    std::string byVin = store::upsert_vehicle(*db, c, "V1", "", "", "", "");
    // Both vehicles qualify here, one by plate and one by VIN. The plate decides, and the result
    // is the id of the P1 row.
    EXPECT_EQ(store::upsert_vehicle(*db, c, "V1", "P1", "", "", ""), byPlate);
    EXPECT_NE(byPlate, byVin);
}

TEST_F(Records, VehicleWithIdAndUnknownCustomer) {
    std::string c = store::get_or_create_customer_id(*db, "A", "", "");
    EXPECT_EQ(store::upsert_vehicle(*db, c, "V", "P", "M", "MO", "1999", "veh-1"), "veh-1");
    EXPECT_EQ(store::upsert_vehicle(*db, c, "V2", "P", "M", "MO", "2000", "veh-1"), "veh-1");
    // "V22000" is the VIN V2 followed by the year 2000, so both fields took the second call's
    // values.
    EXPECT_EQ(col("SELECT vin || year FROM vehicles WHERE vehicle_id='veh-1'"), "V22000");
    EXPECT_THROW(store::upsert_vehicle(*db, "no-such-customer", "V9", "P9", "", "", ""),
                 SQLite::Exception);
    // The refused vehicle left no row behind.
    EXPECT_EQ(count("vehicles"), 1);
    EXPECT_EQ(store::get_next_invoice_number(*db), 0);
}

// Punctuation is dropped to count digits: ten are regrouped as 3-3-4, and eleven are accepted if
// the first is a 1, which is removed. Anything else returns as typed, so 28055501421, with eleven
// digits but a leading 2, stays unchanged.
TEST(TextRules, FormatPhone) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"(805) 555-0142", "805-555-0142"}, {"805.555.0142", "805-555-0142"},
        {" 805 555 0142 ", "805-555-0142"}, {"1-805-555-0142", "805-555-0142"},
        {"+1 (805) 555 0142", "805-555-0142"}, {"80555501", "80555501"},
        {"555-0142-99", "555-0142-99"},     {"805-555-01423", "805-555-01423"},
        {"28055501421", "28055501421"},     {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(store::format_phone(c.in), c.out) << c.in;
    // The cast picks the overload that takes a C string; a null pointer there counts as empty
    // text.
    EXPECT_EQ(store::format_phone(static_cast<const char*>(nullptr)), "");
}

// The first source that is not blank wins: company, then first and last name, then the stored
// name, then the word "Customer". Blanks alone count as empty, and a missing first name leaves no
// leading space before "Lee".
TEST(TextRules, DisplayName) {
    struct Case {
        const char *first, *last, *company, *stored, *out;
    } cases[] = {
        {"Ann", "Lee", "ACME", "", "ACME"},
        {"Ann", "Lee", "", "", "Ann Lee"},
        {"", "Lee", "", "", "Lee"},
        {"", "", "  ", " Stored Name ", "Stored Name"},
        {"", "", "", "", "Customer"},
        {" ", " ", " ", " ", "Customer"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(store::display_customer_name(c.first, c.last, c.company, c.stored), c.out);
}

// Where file names ignore case (Windows), a path another document names in
// another case is that document's file; the stored names keep their case.
TEST_F(Records, WhereNamesIgnoreCaseAPathInAnotherCaseIsInUse) {
    const std::string jane = "/inv/invoice_Jane_Roe_2024-06-01.pdf";
    SQLite::Statement ins(*db, "INSERT INTO invoices (invoice_id, pdf_path, created_at, updated_at) "
                               "VALUES ('a', ?, '2026-12-01', '2026-12-01')");
    ins.bind(1, jane);
    ins.exec();
    struct Case {
        std::string path;
        const char* asking;  // the document asking; "" for any
        bool folded, exact;
    } cases[] = {
        {"/inv/invoice_JANE_ROE_2024-06-01.pdf", "b", true, false},
        {"/INV/INVOICE_JANE_ROE_2024-06-01.PDF", "", true, false},
        {jane, "b", true, true},
        {"/inv/invoice_JANE_ROE_2024-06-01.pdf", "a", false, false},  // its own file
        {"/inv/invoice_JANE_ROE_2024-06-01_2.pdf", "b", false, false},
        {"/inv/invoice_Jane_Roe_2024-06-02.pdf", "b", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " asked by '" + c.asking + "'");
        // The last argument switches case folding on or off. Jane's path in capitals is in use for
        // document b with folding and free without it; document a is never blocked by its own row.
        EXPECT_EQ(store::pdf_path_used_elsewhere(*db, c.path, c.asking, true), c.folded);
        EXPECT_EQ(store::pdf_path_used_elsewhere(*db, c.path, c.asking, false), c.exact);
    }
    EXPECT_EQ(db->execAndGet("SELECT pdf_path FROM invoices").getString(), jane);
}

TEST_F(Records, APdfGoesOnlyWhenNoOtherStoredDocumentNamesIt) {
    const auto file = [&](const char* name) { return (env.root() / name).string(); };
    for (const char* f : {"own.pdf", "shared.pdf", "orphan.pdf"}) std::ofstream(file(f)) << "%PDF";
    std::filesystem::create_directories(file("folder.pdf"));
    // Two documents share one file, so leaving out either as the owner still leaves the other
    // naming it.
    for (const auto& [id, pdf] : {std::pair{"a", "own.pdf"}, {"b", "shared.pdf"}, {"c", "shared.pdf"}}) {
        SQLite::Statement q(*db, "INSERT INTO invoices (invoice_id, pdf_path, created_at, updated_at) "
                                 "VALUES (?, ?, '2026-12-01', '2026-12-01')");
        q.bind(1, id);
        q.bind(2, file(pdf));
        q.exec();
    }
    struct Case {
        const char* what;
        std::string path;
        const char* owner;  // the document whose file it is; "" once its row is gone
        bool removed;
    } cases[] = {
        {"named by another document", file("shared.pdf"), "b", false},
        {"named by stored documents, owner gone", file("shared.pdf"), "", false},
        {"named by its own document only", file("own.pdf"), "a", true},
        {"named by no document", file("orphan.pdf"), "", true},
        {"already gone", file("never.pdf"), "", false},
        {"a folder", file("folder.pdf"), "", false},
        {"no path", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Noted before the call, which may delete the file. The check afterwards then covers both
        // outcomes: a file that was there remains unless removal was expected, and one that was
        // absent stays absent.
        const bool there = std::filesystem::exists(c.path);
        // The result is true only where a file was really deleted, so a missing file and a folder
        // both give false. The owner's row is left out of the search, which lets a's own.pdf go
        // while its row still exists.
        EXPECT_EQ(store::remove_pdf_unless_shared(*db, c.path, c.owner), c.removed);
        if (!c.path.empty()) {
            EXPECT_EQ(std::filesystem::exists(c.path), there && !c.removed);
        }
    }
}
