// The fleet-account ledger on its own: payments and the balance rule.
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "store/accounts.h"
#include "temp_env.h"

using namespace velmora;

namespace {

class Ledger : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ensure_data_dir();
        store::init_db();
        store::migrate_db();
        db = store::get_db();
        db->exec("INSERT INTO accounts (company_name, total_owed, updated_at) VALUES ('ACME', 0, 'x')");
    }
    int count(const char* table) {
        return db->execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt();
    }
    test_support::TempEnv env;
    store::DbPtr db;
};

}  // namespace

TEST_F(Ledger, PaymentsMoveTheBalanceWithTheFloorAtZero) {
    store::follow_document_charge(*db, "doc-1", store::DocumentCharge{"ACME", 6000}, "2024-03-05");
    struct Case {
        store::Cents pay;
        store::Cents balance;
    } cases[] = {
        {2550, 3450},   // part of it
        {10000, 0},     // more than owed: 0, never negative
        {-1234, 1234},  // a negative payment raises it
        {1234, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pay);
        EXPECT_EQ(store::post_payment(*db, "ACME", c.pay, "  check 1001 ", "2024-03-06"), c.balance);
        EXPECT_EQ(store::stored_balance(*db, "ACME"), c.balance);
        EXPECT_EQ(store::balance_from_history(*db, "ACME"), c.balance);
    }
    auto h = store::account_history(*db, "ACME");
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[1].type, "payment");
    EXPECT_EQ(h[1].amount, 2550);
    EXPECT_EQ(h[1].note, "check 1001");
    EXPECT_EQ(h[1].entry_date, "2024-03-06");
    EXPECT_EQ(h[1].invoice_id, "");
    EXPECT_EQ(h[2].amount, 10000);  // the whole amount is recorded
}

TEST_F(Ledger, APaymentToNoAccountIsRecordedAndMakesNone) {
    EXPECT_EQ(store::post_payment(*db, "NOBODY", 500, "", "2024-03-06"), 0);
    EXPECT_EQ(count("accounts"), 1);
    ASSERT_EQ(store::account_history(*db, "NOBODY").size(), 1u);
}

TEST_F(Ledger, ADocumentHoldsOneLiveCharge) {
    store::follow_document_charge(*db, "doc-1", store::DocumentCharge{"NEWCO", 4500}, "2024-03-05");
    EXPECT_EQ(store::stored_balance(*db, "NEWCO"), 4500);  // made by the charge
    auto live = store::live_charge(*db, "doc-1");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->company_name, "NEWCO");
    EXPECT_EQ(live->amount, 4500);
    store::follow_document_charge(*db, "doc-1", store::DocumentCharge{"ACME", 4500}, "2024-03-05");
    live = store::live_charge(*db, "doc-1");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->company_name, "ACME");
    EXPECT_EQ(store::stored_balance(*db, "NEWCO"), 0);
    store::follow_document_charge(*db, "doc-1", std::nullopt, "2024-03-05");
    EXPECT_FALSE(store::live_charge(*db, "doc-1"));
    EXPECT_EQ(store::stored_balance(*db, "ACME"), 0);
    EXPECT_EQ(count("account_history"), 4);
}
