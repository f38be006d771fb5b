// Fleet accounts without the screen: the JSON texts, number texts, saving
// and reading, and the account's invoices.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "backoffice/account_data.h"
#include "store/db.h"

namespace velmora::backoffice {
namespace {

namespace fs = std::filesystem;

// Checks how a fleet account travels between the form and the accounts table. The first two tests
// call the text converters alone: payment types and special prices become JSON and come back,
// prices are shown, and typed numbers are read or refused. The tests after them use a fixture that
// opens a fresh SQLite file in its own temporary directory, save an Account, and compare both the
// raw columns and what load_account returns. They also cover which invoices belong to an account
// and a save that fails midway.
TEST(AccountTexts, PaymentTypesInTheFixedOrderAndDamagedTextsReadAsEmpty) {
    EXPECT_EQ(payment_types_json({"VISA", "CASH", "DISCOVER", "CHECK"}), R"(["CASH","CHECK","VISA","DISCOVER"])");
    EXPECT_EQ(payment_types_json({}), "[]");
    // 45.0 is written as 45 without a fraction, and the pairs stay in the order given, not sorted
    // by name.
    EXPECT_EQ(custom_pricing_json({{"Smog Test", 45.0}, {"Clean Truck OBDII", 51.75}}),
              R"({"Smog Test":45,"Clean Truck OBDII":51.75})");
    EXPECT_EQ(custom_pricing_json({}), "{}");

    EXPECT_EQ(parse_payment_types(R"(["CASH","AMEX"])"), (std::vector<std::string>{"CASH", "AMEX"}));
    // Valid JSON of the wrong shape, such as an object or null, gives the same empty list as text
    // that does not parse, so a caller needs no error path.
    for (const char* bad : {"", "[", "{\"a\":1}", "CASH", "null"}) EXPECT_TRUE(parse_payment_types(bad).empty()) << bad;
    const auto prices = parse_custom_pricing(R"({"Smog Test":45,"Retest":12.5})");
    ASSERT_EQ(prices.size(), 2u);
    EXPECT_EQ(prices[0].first, "Smog Test");
    EXPECT_EQ(prices[0].second, 45.0);
    EXPECT_EQ(prices[1].second, 12.5);
    for (const char* bad : {"", "{", "[1,2]", "45"}) EXPECT_TRUE(parse_custom_pricing(bad).empty()) << bad;
}

TEST(AccountTexts, PricesShownWithAFractionDigitAndTypedNumbersRead) {
    // At least one fraction digit is shown, so 45 becomes 45.0, while the JSON text of the same
    // price is 45.
    const std::pair<double, const char*> shown[] = {
        {45.0, "45.0"}, {51.75, "51.75"}, {0.1, "0.1"}, {100.0, "100.0"}, {-3.0, "-3.0"}, {12.5, "12.5"}};
    for (const auto& [v, text] : shown) EXPECT_EQ(price_text(v), text) << v;

    struct Case {
        const char* text;
        // No value means the text was refused, which a caller can tell apart from a typed zero.
        std::optional<double> value;
    };
    // Accepted are blanks around the number, one sign, and a missing digit group on one side of
    // the point. Exponents, hex, grouping commas and currency signs are refused, and 0100 is
    // decimal 100, not octal.
    const Case typed[] = {
        {"45", 45.0},         {" 51.75 ", 51.75},   {"-3", -3.0},          {"+2", 2.0},
        {".5", 0.5},          {"5.", 5.0},          {"0100", 100.0},       {"abc", std::nullopt},
        {"", std::nullopt},   {"  ", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt},
        {"nan", std::nullopt}, {"inf", std::nullopt}, {"1.2.3", std::nullopt}, {"-", std::nullopt},
        {".", std::nullopt},  {"4 5", std::nullopt}, {"$5", std::nullopt},  {"1,000", std::nullopt},
    };
    for (const auto& c : typed) EXPECT_EQ(read_decimal(c.text), c.value) << "'" << c.text << "'";
}

class AccountStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random numbers in the name keep test processes that run at the same time out of each
        // other's database.
        dir_ = fs::temp_directory_path() / ("velmora-accounts-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        db_ = store::get_db(dir_ / "local.db");
        store::init_db(*db_);
        store::migrate_db(*db_);
    }
    void TearDown() override {
        // The handle is given up before the directory goes, since an open database file cannot be
        // deleted on some systems; the error code keeps a failed removal from throwing.
        db_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    long long count(const std::string& sql) { return db_->execAndGet(sql).getInt64(); }
    void add_doc(const std::string& id, long long number, const std::string& date, long long cents,
                 const std::string& company, const std::string& account_id, int estimate = 0) {
        SQLite::Statement q(*db_,
                            "INSERT INTO invoices (invoice_id, invoice_number, invoice_date, amount_cents, "
                            "company_name, account_id, is_estimate, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, 't', 't')");
        q.bind(1, id);
        q.bind(2, static_cast<int64_t>(number));
        q.bind(3, date);
        q.bind(4, static_cast<int64_t>(cents));
        q.bind(5, company);
        q.bind(6, account_id);
        q.bind(7, estimate);
        q.exec();
    }

    fs::path dir_;
    store::DbPtr db_;
};

TEST_F(AccountStoreTest, SavingKeepsTheBalanceAndReadingForgivesDamagedTexts) {
    Account a;
    a.company_name = "ACME FLEET";
    a.contact_name = "Jo Smith";
    a.phone = "8055550100";
    a.city = "Ventura";
    a.account_status = "Inactive";
    a.tax_exempt = true;
    a.payment_types = {"CHARGE", "CASH"};
    a.custom_pricing = {{"Smog Test", 45.0}};
    save_account(*db_, a);
    EXPECT_EQ(db_->execAndGet("SELECT payment_types FROM accounts").getString(), R"(["CASH","CHARGE"])");
    EXPECT_EQ(db_->execAndGet("SELECT custom_pricing FROM accounts").getString(), R"({"Smog Test":45})");

    auto got = load_account(*db_, "ACME FLEET");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->contact_name, "Jo Smith");
    EXPECT_EQ(got->phone, "8055550100");
    EXPECT_EQ(got->account_status, "Inactive");
    EXPECT_TRUE(got->tax_exempt);
    EXPECT_FALSE(got->require_po);
    EXPECT_EQ(got->total_owed, 0.0);
    EXPECT_FALSE(load_account(*db_, "acme fleet"));  // names are stored upper-cased; no case folding here

    // A saved form over an owing account changes every field but the balance.
    db_->exec("UPDATE accounts SET total_owed = 60.25");
    a.city = "Oxnard";
    a.custom_pricing.clear();
    a.payment_types.clear();
    save_account(*db_, a);
    got = load_account(*db_, "ACME FLEET");
    EXPECT_EQ(got->city, "Oxnard");
    EXPECT_EQ(got->total_owed, 60.25);
    // Cleared lists are stored as [] and {}. A NULL in either column would make the whole joined
    // text NULL.
    EXPECT_EQ(db_->execAndGet("SELECT payment_types || custom_pricing FROM accounts").getString(), "[]{}");
    // Still one row after two saves: the second one updated the account of that company name.
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1);

    db_->exec("UPDATE accounts SET payment_types = 'CASH,VISA', custom_pricing = '{oops', account_status = ''");
    got = load_account(*db_, "ACME FLEET");
    EXPECT_TRUE(got->payment_types.empty());
    EXPECT_TRUE(got->custom_pricing.empty());
    EXPECT_EQ(got->account_status, "Active");
}

TEST_F(AccountStoreTest, InvoicesOfTheAccountByCompanyOrAccountField) {
    add_doc("a", 101, "2024-03-01", 6000, "ACME FLEET", "");
    add_doc("b", 0, "2024-03-04", 4525, "ACME FLEET", "");           // pending number
    add_doc("c", 103, "2024-02-10", 123456, "OTHER NAME", "ACME FLEET");  // account field names it
    add_doc("d", 104, "2024-03-05", 999, "ACME FLEET", "", 1);        // an estimate
    add_doc("e", 105, "2024-03-06", 999, "ACME TRUCKS", "");
    add_doc("f", 106, "2024-03-07", 999, " acme fleet", "");          // another spelling, as a charge matches it
    const auto rows = account_invoices(*db_, "ACME FLEET");
    // Six documents less the estimate d and the other company's e leave four, newest date first:
    // f, b, a, c.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].number, "106");
    EXPECT_EQ(rows[1].number, "—");
    EXPECT_EQ(rows[1].date, "2024-03-04");
    EXPECT_EQ(rows[1].total, "$45.25");
    EXPECT_EQ(rows[2].number, "101");
    EXPECT_EQ(rows[3].number, "103");
    EXPECT_EQ(rows[3].total, "$1,234.56");
}

TEST_F(AccountStoreTest, AFailedSaveLeavesNothingHalfDone) {
    // The row exists beforehand so that the save has to update it and runs into the trigger.
    db_->exec("INSERT INTO accounts (company_name, total_owed, updated_at) VALUES ('ACME FLEET', 60, 't')");
    db_->exec(
        "CREATE TRIGGER no_update BEFORE UPDATE ON accounts "
        "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
    Account a;
    a.company_name = "ACME FLEET";
    a.city = "Oxnard";
    // RAISE(ABORT) undoes the failing statement but leaves an open transaction open, so one begun
    // by the save has to be rolled back before the exception gets out.
    EXPECT_THROW(save_account(*db_, a), std::exception);
    EXPECT_EQ(load_account(*db_, "ACME FLEET")->city, "");
    EXPECT_TRUE(sqlite3_get_autocommit(db_->getHandle()));  // no transaction left open
}

}  // namespace
}  // namespace velmora::backoffice
