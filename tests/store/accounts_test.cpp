// Fleet accounts on their own: the balance the triggers keep, the open
// amounts and the history, over documents and payments written directly.
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "store/accounts.h"
#include "temp_env.h"

using namespace velmora;

namespace {

class Accounts : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ensure_data_dir();
        store::init_db();
        store::migrate_db();
        db = store::get_db();
    }
    void charge(const std::string& id, const std::string& date, store::Cents cents,
                const std::string& company = "acme", const std::string& method = "CHARGE") {
        SQLite::Statement q(*db,
                            "INSERT INTO invoices (invoice_id, customer_id, company_name, invoice_date,"
                            " amount_cents, payment_method, status, is_estimate, created_at, updated_at)"
                            " VALUES (?, '', ?, ?, ?, ?, 'PAID', 0, 'x', 'x')");
        q.bind(1, id);
        q.bind(2, company);
        q.bind(3, date);
        q.bind(4, static_cast<std::int64_t>(cents));
        q.bind(5, method);
        q.exec();
    }
    void pay(const std::string& id, store::Cents cents, const std::string& date = "2024-03-10") {
        ASSERT_TRUE(store::insert_payment(*db, {id, "ACME", cents, date, "check " + id}));
    }
    test_support::TempEnv env;
    store::DbPtr db;
};

}  // namespace

// Payments go to the oldest charges first (ties by document id); each charge
// shows what remains of it.
TEST_F(Accounts, PaymentsSettleTheOldestChargesFirst) {
    charge("b", "2024-03-01", 3000);
    charge("a", "2024-03-01", 2000);
    charge("c", "2024-02-15", 5000);
    charge("cash", "2024-01-01", 9900, "acme", "CASH");
    struct Case {
        store::Cents paid;
        store::Cents c, a, b;
    } cases[] = {
        {0, 5000, 2000, 3000},
        {4000, 1000, 2000, 3000},
        {2500, 0, 500, 3000},   // 6500 in all
        {3500, 0, 0, 0},        // 10000: all paid
        {700, 0, 0, 0},         // a credit leaves nothing open
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.paid) pay("p" + std::to_string(++n), c.paid);
        const auto open = store::open_amounts(*db, "ACME");
        SCOPED_TRACE(n);
        EXPECT_EQ(open.size(), 3u);
        EXPECT_EQ(open.at("c"), c.c);
        EXPECT_EQ(open.at("a"), c.a);
        EXPECT_EQ(open.at("b"), c.b);
    }
    EXPECT_EQ(store::stored_balance(*db, "ACME"), -700);
    EXPECT_EQ(store::derived_balance(*db, "ACME"), -700);
}

// The history by date, charges before payments on one date, with the
// balance after each line; a stored id is a payment stored once.
TEST_F(Accounts, HistoryRunsByDate) {
    charge("x", "2024-03-05", 6000);
    pay("p1", 2500, "2024-03-05");
    charge("y", "2024-03-01", 1000);
    pay("p2", -500, "2024-03-07");
    EXPECT_FALSE(store::insert_payment(*db, {"p1", "ACME", 9999, "2024-03-09", ""}));
    const auto h = store::account_entries(*db, "ACME");
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].invoice_id, "y");
    EXPECT_EQ(h[0].balance, 1000);
    EXPECT_EQ(h[1].invoice_id, "x");
    EXPECT_EQ(h[1].balance, 7000);
    EXPECT_FALSE(h[2].charge);
    EXPECT_EQ(h[2].note, "check p1");
    EXPECT_EQ(h[2].balance, 4500);
    EXPECT_EQ(h[3].balance, 5000);
    EXPECT_EQ(store::stored_balance(*db, "ACME"), 5000);
}

// A balance set wrongly (an older file) is counted anew, and every charged
// company gets its account.
TEST_F(Accounts, BalancesAreDerivedAnew) {
    charge("x", "2024-03-05", 6000, "beta trucks");
    db->exec("DELETE FROM accounts");
    db->exec("INSERT INTO accounts (company_name, total_owed, updated_at) VALUES ('ACME', 123.45, 'x')");
    store::derive_all_balances(*db);
    EXPECT_EQ(store::stored_balance(*db, "ACME"), 0);
    EXPECT_EQ(store::stored_balance(*db, "BETA TRUCKS"), 6000);
}
