// The fleet accounts screen in the main window: the empty form, saving,
// stepping, finding, the invoice table, payments and database failures.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <SQLiteCpp/Statement.h>

#include "backoffice/account_dialogs.h"
#include "backoffice/account_screen.h"
#include "backoffice/register.h"
#include "gui_harness.h"
#include "store/accounts.h"

namespace velmora::backoffice {
namespace {

using velmora::testing::click;
using velmora::testing::must_find;
using velmora::testing::press_key;
using velmora::testing::run_soon;
using velmora::testing::set_text;

// Drives the account screen through its real widgets and checks the result in the database. A test
// seeds rows with the helpers, calls open(), works the buttons by object name and then reads the
// stored rows through db_. Seeding comes first because the screen loads an account when it is
// shown; rows written later appear only after another show_screen() or a sync refresh.
class AccountScreenTest : public velmora::testing::GuiTest {
protected:
    // Both screens are registered before open() builds the window. The document list is needed
    // too, since BACK leads there and some tests leave and re-enter the account screen to make it
    // reload.
    void SetUp() override {
        GuiTest::SetUp();
        register_doc_list_screen();
        register_account_screen();
        db_ = open_db();
    }
    // Undoes SetUp in reverse: the fixture lets go of its database handle before the base class
    // tears down.
    void TearDown() override {
        db_.reset();
        GuiTest::TearDown();
    }
    // Gives nullptr when the window has no such screen or it is of another type, which open()
    // turns into a test failure.
    AccountScreen* screen() { return dynamic_cast<AccountScreen*>(app().screen("account_setup")); }
    void open() {
        make_app();
        app().show_screen("account_setup");
        ASSERT_NE(screen(), nullptr);
    }
    // An account owing `owed`: a charge of that much.
    void add_account(const std::string& name, double owed = 0, const std::string& extra_sql = "") {
        // Only the name and the time stamp are given, so the other columns take their schema
        // defaults.
        SQLite::Statement q(*db_, "INSERT INTO accounts (company_name, updated_at) VALUES (?, 't')");
        q.bind(1, name);
        q.exec();
        // Dollars become whole cents by rounding: 1234.5 gives 123450. The invoice id is built
        // from the name so that several accounts can owe at once, and with 0 owed no invoice is
        // made, which keeps the invoice table empty.
        if (owed != 0) charge(name, std::llround(owed * 100), "owed-" + name);
        // Runs last so that the extra SQL can update the row just inserted.
        if (!extra_sql.empty()) db_->exec(extra_sql);
    }
    // Adds a document without naming a payment method. It counts as owed only once charge() is
    // called with the same id. `account_id` takes an account name and can tie the document to an
    // account other than `company`.
    void add_doc(const std::string& id, long long number, const std::string& date, long long cents,
                 const std::string& company, const std::string& account_id = "", int estimate = 0) {
        SQLite::Statement q(*db_,
                            "INSERT INTO invoices (invoice_id, invoice_number, invoice_date, amount_cents, "
                            "company_name, account_id, is_estimate, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, 't', 't')");
        q.bind(1, id);
        // SQLiteCpp's bind() is overloaded on int64_t. Where that type is long, a plain long long
        // matches no overload exactly and the call is ambiguous, hence the casts.
        q.bind(2, static_cast<int64_t>(number));
        q.bind(3, date);
        q.bind(4, static_cast<int64_t>(cents));
        q.bind(5, company);
        q.bind(6, account_id);
        q.bind(7, estimate);
        q.exec();
    }
    // The document made (or made) an issued CHARGE invoice of the company.
    void charge(const std::string& name, long long cents, const std::string& invoice_id) {
        // For an id that already exists, the method, company and amount are replaced while number,
        // date and account_id stay: charge() on document "a" keeps its number 101. A new row gets
        // no number and a fixed date of 2024-03-01, which places it before payments dated
        // 2024-03-05 in the history.
        SQLite::Statement q(*db_,
                            "INSERT INTO invoices (invoice_id, invoice_date, amount_cents, company_name,"
                            " payment_method, is_estimate, created_at, updated_at)"
                            " VALUES (?, '2024-03-01', ?, ?, 'CHARGE', 0, 't', 't')"
                            " ON CONFLICT(invoice_id) DO UPDATE SET payment_method = 'CHARGE',"
                            " company_name = excluded.company_name, amount_cents = excluded.amount_cents");
        q.bind(1, invoice_id);
        q.bind(2, static_cast<int64_t>(cents));
        q.bind(3, name);
        q.exec();
    }
    // Compares the balance kept with the account to the one worked out anew. Call it after changes
    // to charges or payments, as a write that misses one side shows up here.
    void expect_balance_is_derived(const std::string& name) {
        EXPECT_EQ(store::stored_balance(*db_, name), store::derived_balance(*db_, name)) << name;
    }
    // Counts the payments of all accounts together, so callers compare it with an earlier count or
    // expect an empty table.
    long long payments() { return db_->execAndGet("SELECT COUNT(*) FROM account_payments").getInt64(); }
    QString name_text() { return screen()->field("company_name")->text(); }
    QString balance() { return screen()->balance_label()->text(); }
    int ticked_types() {
        int n = 0;
        // isChecked() adds 1 or 0, so the sum is the number of ticked types.
        for (const char* t : kPaymentTypes) n += screen()->payment_type_box(QLatin1String(t))->isChecked();
        return n;
    }
    void press(const char* name) { click(must_find<QPushButton>(screen(), QLatin1String(name))); }
    std::string stored(const std::string& column, const std::string& name) {
        SQLite::Statement q(*db_, "SELECT " + column + " FROM accounts WHERE company_name = ?");
        q.bind(1, name);
        return q.executeStep() ? q.getColumn(0).getString() : "<none>";
    }
    // Answers the payment dialog once it is open.
    void pay_with(const QString& amount, const QString& note) {
        // The answer is queued before the button is pressed because press() comes back only once
        // the dialog has closed. Queued afterwards, it would never get to run.
        run_soon([=, this] {
            PaymentDialog* d = screen()->payment_dialog();
            ASSERT_NE(d, nullptr);
            set_text(d->amount_entry(), amount);
            set_text(d->note_entry(), note);
            click(d->save_button());
            if (d->isVisible()) d->reject();  // a refused payment leaves it open
        }, 30);
        press("_acct_post");
    }
    void find(const QString& text) {
        // Searches with the Return key rather than the Find button. No reject() is needed at the
        // end, since the dialog closes whether or not a match is found.
        run_soon([=, this] {
            FindAccountDialog* d = screen()->find_dialog();
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->windowTitle(), "Find Account");
            set_text(d->entry(), text);
            press_key(d->entry(), Qt::Key_Return);
        }, 30);
        press("_acct_find");
    }

    // Used both to seed rows and to check what the screen wrote.
    store::DbPtr db_;
};

TEST_F(AccountScreenTest, WithNoAccountTheFormIsEmptyAndSteppingDoesNothing) {
    open();
    AccountScreen* s = screen();
    for (const char* k : {"company_name", "address1", "address2", "city", "state", "zip", "contact_name", "phone", "email"})
        EXPECT_TRUE(s->field(k)->text().isEmpty()) << k;
    EXPECT_EQ(s->status_box()->currentText(), "Active");
    EXPECT_EQ(ticked_types(), 7);
    EXPECT_FALSE(s->tax_exempt_box()->isChecked());
    EXPECT_EQ(balance(), "Balance Owed: $0.00");
    EXPECT_EQ(s->invoice_table()->rowCount(), 0);
    // One pricing row per service of the list as built.
    EXPECT_EQ(s->price_services(), (std::vector<QString>{"Smog Test", "Clean Truck OBDII", "Clean Truck Opacity"}));
    // A marker no account position can produce: had any of the four buttons loaded something, the
    // entry would hold a number or be blank instead of "x".
    s->position_entry()->setText("x");
    for (const char* b : {"_acct_first", "_acct_prev", "_acct_next", "_acct_last"}) press(b);
    EXPECT_EQ(s->position_entry()->text(), "x");
    EXPECT_TRUE(name_text().isEmpty());
    // Post Payment without a name opens nothing.
    press("_acct_post");
    // A press that opened the dialog would block here, as nothing is queued to answer it. The
    // empty call list shows that no message box came up either.
    EXPECT_EQ(s->payment_dialog(), nullptr);
    EXPECT_TRUE(dialogs().calls().empty());
}

// Every fixed text of the screen and of its two dialogs, as the clerk reads it.
TEST_F(AccountScreenTest, CaptionsOfTheScreenAndItsDialogs) {
    open();
    AccountScreen* s = screen();
    // findChildren() searches the whole tree below `root`. QAbstractButton takes in check boxes as
    // well as push buttons, so captions such as "Tax Exempt" are found too. Drop-down choices and
    // table headings are not among these widgets and are checked separately below.
    auto texts_of = [](QWidget* root) {
        QStringList out;
        for (auto* l : root->findChildren<QLabel*>()) out << l->text();
        for (auto* b : root->findChildren<QAbstractButton*>()) out << b->text();
        for (auto* g : root->findChildren<QGroupBox*>()) out << g->title();
        return out;
    };
    const QStringList shown = texts_of(s);
    const char* const expected[] = {
        "Account #:", "<<", "<", ">", ">>", "FIND", "NEW ACCOUNT", "SAVE", "BACK",
        "Account Details", "Account Name", "Address 1", "Address 2", "City", "State", "ZIP",
        "Contact Name", "Phone", "Email", "Account Status", "Tax Exempt", "Require Purchase Order #",
        "Accepted Payment Types:", "CASH", "CHECK", "CHARGE", "VISA", "MASTERCARD", "AMEX", "DISCOVER",
        "Custom Pricing (leave blank for default):", "Smog Test:", "Clean Truck OBDII:", "Clean Truck Opacity:",
        "Account Invoices", "Balance Owed: $0.00", "Post Payment",
    };
    // Matches whole captions, so "Smog Test:" needs its colon. Texts on the screen that are
    // missing from the list do not fail the test.
    for (const char* t : expected) EXPECT_TRUE(shown.contains(QString::fromUtf8(t))) << t;
    EXPECT_EQ(s->status_box()->count(), 2);
    EXPECT_EQ(s->status_box()->itemText(0), "Active");
    EXPECT_EQ(s->status_box()->itemText(1), "Inactive");
    const char* const headings[] = {"Invoice #", "Date", "Total", "Open Amt"};
    // Pixel widths, in the same order as the headings.
    const int widths[] = {80, 90, 80, 80};
    QTableWidget* t = s->invoice_table();
    ASSERT_EQ(t->columnCount(), 4);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(t->horizontalHeaderItem(c)->text(), headings[c]);
        EXPECT_EQ(t->columnWidth(c), widths[c]) << headings[c];
    }

    // The dialogs are built directly and never run, so their captions can be read without queueing
    // an answer.
    FindAccountDialog find_dlg(s, {});
    EXPECT_EQ(find_dlg.windowTitle(), "Find Account");
    EXPECT_EQ(find_dlg.size(), QSize(320, 130));
    EXPECT_TRUE(texts_of(&find_dlg).contains("Account name:"));
    EXPECT_EQ(find_dlg.find_button()->text(), "Find");
    // The callback decides whether a payment is accepted. It is not reached here because the save
    // button is not clicked.
    PaymentDialog pay_dlg(s, "ACME FLEET", [](PaymentDialog&, const QString&, const QString&) { return false; });
    EXPECT_EQ(pay_dlg.windowTitle(), QString::fromUtf8("Post Payment \u2014 ACME FLEET"));
    EXPECT_EQ(pay_dlg.size(), QSize(320, 160));
    EXPECT_TRUE(texts_of(&pay_dlg).contains("Amount: $"));
    EXPECT_TRUE(texts_of(&pay_dlg).contains("Note:"));
    EXPECT_EQ(pay_dlg.save_button()->text(), "Save Payment");
}

// Both dialogs open at their own size, their fields as wide as they are
// said to be and wholly inside.
TEST_F(AccountScreenTest, DialogsOpenAtTheirSizeWithTheirFieldsInside) {
    add_account("ACME FLEET");
    open();
    // The width of `n` zeros in the widget's own font, so the limits below follow the font in use
    // instead of fixed pixels.
    auto chars = [](const QWidget* w, int n) {
        return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * n;
    };
    // A widget's position is relative to its direct parent, so its corner is mapped to the dialog
    // before the comparison. Nested widgets would otherwise be checked in the wrong place.
    auto inside = [](QWidget* dlg) {
        for (QWidget* w : dlg->findChildren<QWidget*>()) {
            const QRect r(w->mapTo(dlg, QPoint(0, 0)), w->size());
            EXPECT_TRUE(dlg->rect().contains(r)) << w->metaObject()->className() << " "
                                                 << w->objectName().toStdString() << " at " << r.x() << ","
                                                 << r.y() << " " << r.width() << "x" << r.height();
        }
    };
    // Filled in while each dialog is open and compared after press() returns, when the dialog may
    // be gone. Capturing them by reference works because this function is still running when the
    // queued code does.
    QSize pay_size, find_size;
    run_soon([&] {
        PaymentDialog* d = screen()->payment_dialog();
        ASSERT_NE(d, nullptr);
        pay_size = d->size();
        EXPECT_GE(d->amount_entry()->width(), chars(d->amount_entry(), 14));
        // The 16 pixels leave room for the frame and inner margins; a field stretched to fill the
        // dialog would exceed them.
        EXPECT_LE(d->amount_entry()->width(), chars(d->amount_entry(), 14) + 16);
        EXPECT_GE(d->note_entry()->width(), chars(d->note_entry(), 28));
        EXPECT_LE(d->note_entry()->width(), chars(d->note_entry(), 28) + 16);
        inside(d);
        d->reject();
    }, 30);
    press("_acct_post");
    EXPECT_EQ(pay_size, QSize(320, 160)) << pay_size.width() << "x" << pay_size.height();
    run_soon([&] {
        FindAccountDialog* d = screen()->find_dialog();
        ASSERT_NE(d, nullptr);
        find_size = d->size();
        EXPECT_GE(d->entry()->width(), chars(d->entry(), 30));
        inside(d);
        d->reject();
    }, 30);
    press("_acct_find");
    EXPECT_EQ(find_size, QSize(320, 130)) << find_size.width() << "x" << find_size.height();
}

TEST_F(AccountScreenTest, SavingUpperCasesTheNameAndWritesTheJsonTexts) {
    open();
    AccountScreen* s = screen();
    // The form is still blank, so SAVE has to stop at the missing name, before an account row is
    // written.
    press("_acct_save");
    ASSERT_EQ(dialogs().calls().size(), 1u);
    EXPECT_EQ(dialogs().calls()[0].title, "Missing");
    EXPECT_EQ(dialogs().calls()[0].text, "Account name is required.");
    EXPECT_EQ(db_->execAndGet("SELECT COUNT(*) FROM accounts").getInt(), 0);

    // Later checks expect exactly one recorded box, so the "Missing" one is dropped first.
    dialogs().clear();
    set_text(s->field("company_name"), "  acme fleet ");
    set_text(s->field("contact_name"), " Jo Smith ");
    set_text(s->field("city"), "ventura");
    // With no type ticked the stored list is "[]". Loading reads an empty list as no restriction,
    // which is why all seven are ticked again after the reload below.
    for (const char* t : kPaymentTypes) s->payment_type_box(QLatin1String(t))->setChecked(false);
    set_text(s->price_entry("Smog Test"), "45");
    // Text that is not a number is left out of the stored prices without a message. The space
    // before 51.75 is trimmed, and 45 is stored as an integer although it is shown as "45.0" after
    // loading.
    set_text(s->price_entry("Clean Truck OBDII"), "abc");
    set_text(s->price_entry("Clean Truck Opacity"), " 51.75");
    press("_acct_save");
    ASSERT_EQ(dialogs().calls().size(), 1u);
    EXPECT_EQ(dialogs().calls()[0].title, "Saved");
    EXPECT_EQ(dialogs().calls()[0].text, "Account 'ACME FLEET' saved.");
    EXPECT_EQ(stored("contact_name", "ACME FLEET"), "Jo Smith");
    EXPECT_EQ(stored("city", "ACME FLEET"), "ventura");  // case kept
    EXPECT_EQ(stored("payment_types", "ACME FLEET"), "[]");
    EXPECT_EQ(stored("custom_pricing", "ACME FLEET"), R"({"Smog Test":45,"Clean Truck Opacity":51.75})");
    // _acct_index counts from 0 in name order, while the position entry shows it plus one.
    EXPECT_EQ(app()._acct_index, 0);
    EXPECT_EQ(name_text(), "  acme fleet ");  // the form is not reloaded

    // Reloading: all types ticked again, prices with a fraction digit.
    app().show_screen("doc_list");
    // Leaving and showing the screen again makes it read the account from the database, which SAVE
    // by itself does not do.
    app().show_screen("account_setup");
    EXPECT_EQ(name_text(), "ACME FLEET");
    EXPECT_EQ(ticked_types(), 7);
    EXPECT_EQ(s->price_entry("Smog Test")->text(), "45.0");
    EXPECT_EQ(s->price_entry("Clean Truck OBDII")->text(), "");
    EXPECT_EQ(s->price_entry("Clean Truck Opacity")->text(), "51.75");
    EXPECT_EQ(s->position_entry()->text(), "1");

    // A blank price removes the service; another name makes a second account.
    db_->exec("UPDATE accounts SET total_owed = 60");
    // The form still holds ACME FLEET's data. The edits that follow, saved under a new name, must
    // reach the new account and leave the old row as it was.
    set_text(s->price_entry("Smog Test"), "");
    s->payment_type_box("VISA")->setChecked(false);
    s->status_box()->setCurrentText("Inactive");
    s->require_po_box()->setChecked(true);
    set_text(s->field("company_name"), "acme trucks");
    dialogs().clear();
    press("_acct_save");
    // The 60 set by SQL stays with ACME FLEET, and the account created from the same form starts
    // at zero.
    EXPECT_EQ(stored("total_owed", "ACME FLEET"), "60.0");
    EXPECT_EQ(stored("custom_pricing", "ACME FLEET"), R"({"Smog Test":45,"Clean Truck Opacity":51.75})");
    EXPECT_EQ(stored("total_owed", "ACME TRUCKS"), "0.0");
    EXPECT_EQ(stored("custom_pricing", "ACME TRUCKS"), R"({"Clean Truck Opacity":51.75})");
    // The unticked VISA is missing and the others keep the order of the screen.
    EXPECT_EQ(stored("payment_types", "ACME TRUCKS"), R"(["CASH","CHECK","CHARGE","MASTERCARD","AMEX","DISCOVER"])");
    // Three columns read as one text: status "Inactive", tax_exempt 0, require_po 1.
    EXPECT_EQ(stored("account_status || tax_exempt || require_po", "ACME TRUCKS"), "Inactive01");
    // "ACME TRUCKS" sorts after "ACME FLEET", so the saved account is the second one.
    EXPECT_EQ(app()._acct_index, 1);
    EXPECT_EQ(balance(), "Balance Owed: $0.00");
}

TEST_F(AccountScreenTest, SteppingStopsAtBothEndsAndFindMatchesAnywhere) {
    // Inserted out of name order on purpose: the screen has to show ACME, BETA, ZETA as 1, 2, 3.
    add_account("BETA BUSES", 12.5);
    add_account("ACME FLEET", 1234.5, "UPDATE accounts SET contact_name = 'Jo' WHERE company_name = 'ACME FLEET'");
    add_account("ZETA FLEET");
    open();
    AccountScreen* s = screen();
    EXPECT_EQ(name_text(), "ACME FLEET");
    EXPECT_EQ(s->field("contact_name")->text(), "Jo");
    EXPECT_EQ(s->position_entry()->text(), "1");
    EXPECT_EQ(balance(), "Balance Owed: $1,234.50");

    struct Step {
        const char* button;
        const char* name;
        const char* pos;
    };
    // The steps depend on each other, each starting where the one before it ended. The first
    // presses "previous" on account 1 and the fourth "next" on account 3; both must stay put.
    const Step steps[] = {{"_acct_prev", "ACME FLEET", "1"}, {"_acct_next", "BETA BUSES", "2"},
                          {"_acct_last", "ZETA FLEET", "3"}, {"_acct_next", "ZETA FLEET", "3"},
                          {"_acct_prev", "BETA BUSES", "2"}, {"_acct_first", "ACME FLEET", "1"}};
    for (const auto& st : steps) {
        press(st.button);
        EXPECT_EQ(name_text(), st.name) << st.button;
        EXPECT_EQ(s->position_entry()->text(), st.pos) << st.button;
    }
    press("_acct_next");
    EXPECT_TRUE(s->field("contact_name")->text().isEmpty());  // BETA's empty field replaces ACME's
    press("_acct_last");
    press("_acct_new");
    EXPECT_TRUE(name_text().isEmpty());
    // -1 marks a form that belongs to no stored account, so one step forward lands on index 0.
    EXPECT_EQ(app()._acct_index, -1);
    press("_acct_next");  // from a new form, to the first account
    EXPECT_EQ(name_text(), "ACME FLEET");

    press("_acct_last");
    // "flee" occurs in both ACME FLEET and ZETA FLEET. Starting from ZETA shows that the search
    // begins at the top of the list and not at the current account.
    find("flee");  // first match in name order, any case, anywhere
    EXPECT_EQ(name_text(), "ACME FLEET");
    // The spaces around the text are trimmed and case is ignored, otherwise " zeta " would match
    // nothing.
    find(" zeta ");
    EXPECT_EQ(name_text(), "ZETA FLEET");
    EXPECT_EQ(s->position_entry()->text(), "3");
    // An empty text is contained in any name, so the first account is loaded and no message
    // appears.
    find("");
    EXPECT_EQ(name_text(), "ACME FLEET");
    EXPECT_TRUE(dialogs().calls().empty());
    // The message quotes the text in upper case, as it was searched for. A miss leaves the account
    // on the form unchanged.
    find("nobody");
    ASSERT_EQ(dialogs().calls().size(), 1u);
    EXPECT_EQ(dialogs().calls()[0].title, "Not Found");
    EXPECT_EQ(dialogs().calls()[0].text, "No account matching 'NOBODY'.");
    EXPECT_EQ(name_text(), "ACME FLEET");
    EXPECT_EQ(s->find_dialog(), nullptr);  // closed in either case

    // Leaving and coming back shows the first account; a name given loads it.
    press("_acct_last");
    press("_acct_back");
    EXPECT_EQ(app().current_screen(), "doc_list");
    app().show_screen("account_setup");
    EXPECT_EQ(name_text(), "ACME FLEET");
    // The argument names the account to load; without it the screen goes to the first one.
    app().show_screen("account_setup", {{"company_name", "BETA BUSES"}});
    EXPECT_EQ(name_text(), "BETA BUSES");
    EXPECT_EQ(s->position_entry()->text(), "2");
}

// A status the drop-down does not offer shows as stored, for that account
// only, and SAVE writes it back unchanged.
TEST_F(AccountScreenTest, AStoredStatusOutsideTheChoicesShowsAndIsKept) {
    add_account("ACME FLEET", 0, "UPDATE accounts SET account_status = 'Inactive' WHERE company_name = 'ACME FLEET'");
    add_account("BETA BUSES", 0, "UPDATE accounts SET account_status = 'On Hold' WHERE company_name = 'BETA BUSES'");
    add_account("ZETA FLEET");
    open();
    QComboBox* box = screen()->status_box();
    // Joins the choices into one string so that their number, order and text are compared at once.
    auto items = [box] {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out.join(QLatin1Char('|')).toStdString();
    };
    struct Step {
        const char* button;
        const char* name;
        const char* status;
        const char* items;  // the drop-down's choices, '|' between them
    };
    // "On Hold" must appear with BETA BUSES and be gone again at the next account. The second
    // visit to BETA shows that it is not added twice, and the new form shows that it does not
    // linger there.
    const Step steps[] = {
        {"_acct_first", "ACME FLEET", "Inactive", "Active|Inactive"},
        {"_acct_next", "BETA BUSES", "On Hold", "Active|Inactive|On Hold"},
        {"_acct_next", "ZETA FLEET", "Active", "Active|Inactive"},
        {"_acct_prev", "BETA BUSES", "On Hold", "Active|Inactive|On Hold"},
        {"_acct_new", "", "Active", "Active|Inactive"},
        {"_acct_first", "ACME FLEET", "Inactive", "Active|Inactive"},
    };
    for (const Step& st : steps) {
        press(st.button);
        EXPECT_EQ(name_text(), st.name) << st.button;
        EXPECT_EQ(box->currentText().toStdString(), st.status) << st.name;
        EXPECT_EQ(items(), st.items) << st.name;
    }

    // The last step ended on ACME FLEET, so this moves to BETA BUSES. Only the city is edited,
    // which means the status written by SAVE is the one the drop-down was showing.
    press("_acct_next");
    set_text(screen()->field("city"), "Oxnard");
    press("_acct_save");
    EXPECT_EQ(stored("city", "BETA BUSES"), "Oxnard");
    EXPECT_EQ(stored("account_status", "BETA BUSES"), "On Hold");
    EXPECT_EQ(stored("account_status", "ACME FLEET"), "Inactive");
}

TEST_F(AccountScreenTest, InvoiceTableAndPaymentsAgainstTheBalance) {
    // Four documents, three of them listed. "a" is charged and so has an open amount; "b" has
    // number 0, shown as a dash; "c" bears another company's name but belongs here through its
    // account_id; "d" is an estimate and is left out.
    add_doc("a", 101, "2024-03-01", 6000, "ACME FLEET");
    charge("ACME FLEET", 6000, "a");
    add_doc("b", 0, "2024-03-04", 4525, "ACME FLEET");
    add_doc("c", 103, "2024-02-10", 123456, "SOMEONE", "ACME FLEET");
    add_doc("d", 104, "2024-03-05", 999, "ACME FLEET", "", 1);
    open();
    AccountScreen* s = screen();
    QTableWidget* t = s->invoice_table();
    ASSERT_EQ(t->rowCount(), 3);
    // Newest date first. Only the charged invoice has an open amount, which is also the whole
    // balance of $60.00.
    const char* want[3][4] = {{"—", "2024-03-04", "$45.25", "$0.00"},
                              {"101", "2024-03-01", "$60.00", "$60.00"},
                              {"103", "2024-02-10", "$1,234.56", "$0.00"}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(t->item(r, c)->text(), want[r][c]) << r << "," << c;
    EXPECT_EQ(t->horizontalHeaderItem(3)->text(), "Open Amt");
    EXPECT_EQ(balance(), "Balance Owed: $60.00");

    // Not a number: the box, and the dialog stays open.
    bool stayed_open = false;
    // One queued run makes both attempts in the same dialog: the refused "ten" and then the
    // accepted 25.50. The visibility is noted between the two, since the second click closes the
    // dialog.
    run_soon([&] {
        PaymentDialog* d = s->payment_dialog();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->windowTitle(), "Post Payment — ACME FLEET");
        set_text(d->amount_entry(), "ten");
        click(d->save_button());
        stayed_open = d->isVisible();
        set_text(d->amount_entry(), "25.50");
        set_text(d->note_entry(), "  check 1001 ");
        click(d->save_button());
    }, 30);
    press("_acct_post");
    EXPECT_TRUE(stayed_open);
    ASSERT_EQ(dialogs().calls().size(), 1u);
    EXPECT_EQ(dialogs().calls()[0].title, "Invalid");
    EXPECT_EQ(dialogs().calls()[0].text, "Enter a valid amount.");
    // 60.00 - 25.50 = 34.50, and the open amount of invoice 101 in row 1 falls with it.
    EXPECT_EQ(balance(), "Balance Owed: $34.50");
    EXPECT_EQ(t->item(1, 3)->text(), "$34.50");
    expect_balance_is_derived("ACME FLEET");

    // More than is owed: the rest is the customer's credit.
    pay_with("100", "");
    // 34.50 - 100.00 = -65.50. A negative balance is shown as a credit without the minus sign,
    // while total_owed keeps the sign.
    EXPECT_EQ(balance(), "Credit: $65.50");
    {
        // The inner block ends the statement before the writes that follow, so no read is left
        // open on the connection.
        SQLite::Statement h(*db_, "SELECT date, amount_cents, note FROM account_payments ORDER BY rowid");
        ASSERT_TRUE(h.executeStep());
        EXPECT_EQ(h.getColumn(0).getString(), "2024-03-05");  // today
        EXPECT_EQ(h.getColumn(1).getInt64(), 2550);
        EXPECT_EQ(h.getColumn(2).getString(), "check 1001");
        ASSERT_TRUE(h.executeStep());
        EXPECT_EQ(h.getColumn(1).getInt64(), 10000);
    }
    EXPECT_EQ(stored("total_owed", "ACME FLEET"), "-65.5");
    expect_balance_is_derived("ACME FLEET");
    // Each payment goes to the other computers.
    EXPECT_EQ(db_->execAndGet("SELECT COUNT(*) FROM outbox WHERE entity = 'account_payment'").getInt(), 2);
    // -65.50 + 19.99 = -45.51: a new charge uses up part of the credit. The row is written
    // straight to the database, so the screen has to be shown again to pick it up.
    charge("ACME FLEET", 1999, "later");
    app().show_screen("account_setup");
    EXPECT_EQ(balance(), "Credit: $45.51");
    expect_balance_is_derived("ACME FLEET");
    // The history: charges and payments by date with the balance after each.
    QTableWidget* h = s->history_table();
    // Two charges and two payments; documents that are not charged do not appear. The balance runs
    // 60.00, 79.99, 54.49, -45.51. Payments are listed as negative amounts, and here the sign is
    // shown where the label says "Credit".
    ASSERT_EQ(h->rowCount(), 4);
    EXPECT_EQ(h->item(0, 1)->text(), "Charge, invoice 101");
    EXPECT_EQ(h->item(3, 2)->text(), "$-100.00");
    EXPECT_EQ(h->item(3, 3)->text(), "$-45.51");

    // The payment goes to the name in the form, saved or not.
    set_text(s->field("company_name"), "new fleet");
    pay_with("5", "");
    // The name is upper-cased just as SAVE would do it. The payment is stored under it, yet
    // posting does not create the account.
    EXPECT_EQ(db_->execAndGet("SELECT COUNT(*) FROM account_payments WHERE account_name = 'NEW FLEET'").getInt(), 1);
    EXPECT_EQ(db_->execAndGet("SELECT COUNT(*) FROM accounts WHERE company_name = 'NEW FLEET'").getInt(), 0);
}

// A payment amount is a plain decimal to the cent, taken exactly; anything
// else says "Invalid", keeps the dialog open and posts nothing.
TEST_F(AccountScreenTest, PaymentAmountsArePlainDecimalsToTheCent) {
    add_account("ACME FLEET");
    open();
    struct Case {
        const char* text;
        std::optional<store::Cents> cents;  // nullopt: refused
    };
    // The accepted amounts cover surrounding spaces, a negative amount, a missing leading zero and
    // up to ten digits before the point: 1234567890 passes and 12345678901 does not. A third
    // decimal is refused, not rounded, so 10.005 posts nothing. Signs other than one minus,
    // exponents, separators and currency marks are refused as well.
    const Case cases[] = {
        {"25.50", 2550},
        {" 7 ", 700},
        {"-3", -300},
        {"0.07", 7},
        {".5", 50},
        {"9999999999.99", 999999999999},
        {"1234567890", 123456789000},
        {"99999999999999999999999", std::nullopt},
        {"12345678901", std::nullopt},
        {"-12345678901.5", std::nullopt},
        {"10.005", std::nullopt},
        {"0.001", std::nullopt},
        {"+5", std::nullopt},
        {"--5", std::nullopt},
        {"1e3", std::nullopt},
        {"1,000", std::nullopt},
        {"$5", std::nullopt},
        {"0x10", std::nullopt},
        {"nan", std::nullopt},
        {"5 0", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        // The cases share one database, so the recorded boxes are cleared and the payments counted
        // anew for each case.
        dialogs().clear();
        const long long before = payments();
        bool stayed_open = false;
        run_soon([&] {
            PaymentDialog* d = screen()->payment_dialog();
            ASSERT_NE(d, nullptr);
            set_text(d->amount_entry(), QString::fromUtf8(c.text));
            click(d->save_button());
            stayed_open = d->isVisible();
            // A refused amount leaves the dialog open; without reject() press() would not return
            // and the loop would hang.
            if (stayed_open) d->reject();
        }, 30);
        press("_acct_post");
        if (c.cents) {
            EXPECT_FALSE(stayed_open) << "'" << c.text << "'";
            EXPECT_TRUE(dialogs().calls().empty()) << "'" << c.text << "'";
            ASSERT_EQ(payments(), before + 1) << "'" << c.text << "'";
            // The highest rowid is the payment just posted. Comparing whole cents shows that an
            // amount such as 0.07 arrives as exactly 7.
            EXPECT_EQ(db_->execAndGet("SELECT amount_cents FROM account_payments ORDER BY rowid DESC LIMIT 1")
                          .getInt64(),
                      *c.cents)
                << "'" << c.text << "'";
        } else {
            EXPECT_TRUE(stayed_open) << "'" << c.text << "'";
            EXPECT_EQ(payments(), before) << "'" << c.text << "'";
            ASSERT_EQ(dialogs().calls().size(), 1u) << "'" << c.text << "'";
            EXPECT_EQ(dialogs().calls()[0].title, "Invalid") << "'" << c.text << "'";
            EXPECT_EQ(dialogs().calls()[0].text, "Enter a valid amount.");
        }
    }
    // The balances must still agree after all accepted amounts, including the negative one and the
    // largest.
    expect_balance_is_derived("ACME FLEET");
}

// A payment and a charge pulled from another computer show at the next
// refresh the sync asks for; what the clerk typed stays.
TEST_F(AccountScreenTest, PulledPaymentsAndChargesShowAtTheSyncsRefresh) {
    charge("ACME FLEET", 6000, "a");
    open();
    set_text(screen()->field("city"), "typed, not saved");
    // Written through the store and not through the dialog, so the screen learns nothing of it
    // until _apply_sync() runs.
    ASSERT_TRUE(store::insert_payment(*db_, {"pulled-1", "ACME FLEET", 2500, "2024-03-04", "from B"}));
    charge("ACME FLEET", 1000, "b");
    app()._apply_sync();
    // 60.00 - 25.00 + 10.00 = 45.00. The two charges fill the invoice table, and the history has
    // the payment as its third row.
    EXPECT_EQ(balance(), "Balance Owed: $45.00");
    EXPECT_EQ(screen()->invoice_table()->rowCount(), 2);
    EXPECT_EQ(screen()->history_table()->rowCount(), 3);
    EXPECT_EQ(screen()->field("city")->text(), "typed, not saved");
}

TEST_F(AccountScreenTest, ADatabaseFailureIsNamedAndLeavesNothingHalfWritten) {
    charge("ACME FLEET", 6000, "a");
    open();
    // The trigger aborts the insert of the payment row, so a balance or outbox change made for the
    // same payment has to be undone with it. It is part of the schema and therefore acts on the
    // application's own writes.
    db_->exec(
        "CREATE TRIGGER no_history BEFORE INSERT ON account_payments "
        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    pay_with("25", "");
    ASSERT_EQ(dialogs().calls().size(), 1u);
    EXPECT_EQ(dialogs().calls()[0].kind, "error");
    EXPECT_EQ(dialogs().calls()[0].title, "Payment Not Saved");
    // The box must name the account and pass on the database's own message, the text given to
    // RAISE.
    EXPECT_TRUE(dialogs().calls()[0].text.contains("ACME FLEET")) << dialogs().calls()[0].text.toStdString();
    EXPECT_TRUE(dialogs().calls()[0].text.contains("disk I/O error")) << dialogs().calls()[0].text.toStdString();
    EXPECT_EQ(stored("total_owed", "ACME FLEET"), "60.0");
    EXPECT_EQ(balance(), "Balance Owed: $60.00");
    EXPECT_EQ(payments(), 0);
    EXPECT_EQ(db_->execAndGet("SELECT COUNT(*) FROM outbox WHERE entity = 'account_payment'").getInt(), 0);

    dialogs().clear();
    // The account row already exists, so SAVE updates it and runs into this trigger.
    db_->exec(
        "CREATE TRIGGER no_save BEFORE UPDATE ON accounts "
        "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
    set_text(screen()->field("city"), "Oxnard");
    press("_acct_save");
    ASSERT_EQ(dialogs().calls().size(), 1u);
    EXPECT_EQ(dialogs().calls()[0].title, "Account Not Saved");
    EXPECT_TRUE(dialogs().calls()[0].text.contains("database is locked"));
    EXPECT_EQ(stored("city", "ACME FLEET"), "");

    // The next write on the same connection works: no transaction was left open.
    db_->exec("DROP TRIGGER no_save; DROP TRIGGER no_history");
    dialogs().clear();
    // The failed save left the form as typed, so pressing SAVE again writes the same "Oxnard"
    // without entering it a second time.
    press("_acct_save");
    EXPECT_EQ(dialogs().calls().at(0).title, "Saved");
    EXPECT_EQ(stored("city", "ACME FLEET"), "Oxnard");
}

}  // namespace
}  // namespace velmora::backoffice
