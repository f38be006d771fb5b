// Saving, issuing, loading and deleting documents from the form, with the
// message boxes the clerk sees.
#include <QPushButton>
#include <QTreeWidget>

#include <filesystem>

#include "documents/doc_store.h"
#include "form_fixture.h"
#include "support.h"  // tests/output: reading PDFs back
#include "store/records.h"
#include "store/settings.h"

using namespace velmora;
using namespace velmora::entry;
using namespace velmora::documents;
using velmora::entry::testing::EntryFormTest;
using velmora::testing::click;
using velmora::testing::must_find;
using velmora::testing::process_events;
using velmora::testing::wait_until;

namespace {

struct Box {
    std::string kind;
    QString title, text;
};

}  // namespace

// count() and row() open the database anew on each call, so a test compares what was stored and
// not what the form still holds in memory.
class EntryFlows : public EntryFormTest {
protected:
    // Boxes come in the order they were shown. The record grows until dialogs().clear(), so an
    // index counts from the last clear, not from the last click.
    std::vector<Box> boxes() {
        std::vector<Box> out;
        for (const auto& c : dialogs().calls()) out.push_back({c.kind, c.title, c.text});
        return out;
    }
    // First column of the first row, or -1 when the query gives no row. COUNT(*) gives a row even
    // for an empty table, so there 0 means "none" and -1 does not occur.
    long long count(const std::string& sql) {
        auto db = open_db();
        SQLite::Statement q(*db, sql);
        return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    }
    // Gives a null Json when no document has this id.
    Json row(const std::string& id) {
        auto db = open_db();
        auto r = document_row(*db, id);
        return r ? *r : Json();
    }
    // Two plates, so a saved document brings two vehicles with it. The second line fails, and that
    // is enough for the issued document's test_result to be FAIL. Together the lines come to
    // 111.75 before any fee.
    void fill_two_lines(EstimateEntryScreen& s) {
        s._f_first->setText(QStringLiteral("JANE"));
        s._f_last->setText(QStringLiteral("ROE"));
        s._f_plate->setText(QStringLiteral("7ABC123"));
        s._add_line();
        s._f_plate->setText(QStringLiteral("8XYZ999"));
        choose(s._f_result, QStringLiteral("Fail"));
        s._add_line();
    }
    // Runs the post-save work and its finishing step.
    void finish_post_save(EstimateEntryScreen& s) {
        // The wait has to come first: events processed too early could find nothing posted yet,
        // and last_viewer() would still be null.
        s.wait_post_save();  // the finishing step is posted by then
        process_events();
        EXPECT_NE(s.last_viewer(), nullptr);
    }
    // Searches below s_, so open_form() must have run.
    QPushButton* button(const char* name) { return must_find<QPushButton>(s_, QLatin1String(name)); }
};

// The checks come in a fixed order: lines first, then the question, then the payment method. Each
// stage is reached by supplying just what the one before it lacked.
TEST_F(EntryFlows, SaveAndIssueRefusedWithoutLinesOrMethod) {
    auto& s = open_form();
    click(button("btn_save_estimate"));
    click(button("btn_issue"));
    auto b = boxes();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].kind, "error");
    EXPECT_EQ(b[0].title, "Error");
    EXPECT_EQ(b[0].text, "Add at least one line.");
    EXPECT_EQ(b[1].kind, "error");
    EXPECT_EQ(b[1].title, "No Lines");
    EXPECT_EQ(b[1].text, "Add at least one service line first.");

    // Empties the record so that b[0] below is the first box of the next click.
    dialogs().clear();
    s._add_line();
    // The answer is queued before the click because the question is asked and answered while the
    // click is being handled.
    dialogs().queue_yes_no(true);
    click(button("btn_issue"));
    b = boxes();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].kind, "yes_no");
    EXPECT_EQ(b[0].title, "Issue Directly");
    EXPECT_EQ(b[0].text,
              "No estimate has been saved yet.\nIssue directly as a new invoice?\n\n"
              "You will need to select a payment method.");
    EXPECT_EQ(b[1].title, "Missing");
    EXPECT_EQ(b[1].text, "Select a payment method for issuing an invoice.");
    // The refusal has to come before any write: neither a document nor an event for the service
    // may be left behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);

    // Answering no saves nothing either.
    dialogs().clear();
    // With a line and a method in place, the "no" is the only thing left that can stop the issue.
    choose(s._f_pay, QStringLiteral("CASH"));
    dialogs().queue_yes_no(false);
    click(button("btn_issue"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
    EXPECT_EQ(app().current_screen(), "estimate_entry");
}

// Covers the gap between a finished save and its finishing step, when the clerk may already have
// closed the window.
TEST_F(EntryFlows, PostSaveWorkFindingTheWindowClosedShowsNothing) {
    auto& s = open_form();
    fill_two_lines(s);
    click(button("btn_save_estimate"));
    // The id shows that the save itself went through, so there is post-save work for the close to
    // overtake.
    ASSERT_EQ(app()._editing_id.size(), 36u);
    app()._on_close();
    s.wait_post_save();  // its finishing step is posted by then
    // Lets the posted step really run. Without this the viewer would be null simply because
    // nothing had tried to open one.
    process_events(100);
    EXPECT_EQ(s.last_viewer(), nullptr);
    EXPECT_TRUE(boxes().empty());
}

// Takes one document through estimate, invoice and estimate again. The id stays the same
// throughout, and each change must update the one row instead of adding another.
TEST_F(EntryFlows, EstimateThenIssueThenBackToEstimate) {
    auto& s = open_form();
    fill_two_lines(s);
    click(button("btn_save_estimate"));
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(app().current_screen(), "doc_list");
    // A save moves on to the list but leaves _editing_id set, which is how the tests learn the new
    // document's id.
    const std::string id = app()._editing_id;
    ASSERT_EQ(id.size(), 36u);
    Json est = row(id);
    EXPECT_EQ(est["is_estimate"], 1);
    EXPECT_EQ(est["status"], "ESTIMATE");
    // 0 stands for "no number yet"; the form shows it as "# PENDING".
    EXPECT_EQ(est["invoice_number"], 0);
    EXPECT_EQ(est["amount_cents"], 11175);
    EXPECT_EQ(est["plate"], "7ABC123");
    // Checked before the post-save work is waited for: the row must not name a file that is still
    // to be written.
    EXPECT_TRUE(std::filesystem::exists(est["pdf_path"].get<std::string>()));
    finish_post_save(s);

    // Open it again: the number label says PENDING; issue after confirming.
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QString::fromStdString(id)}});
    EXPECT_EQ(s._ee_type_lbl->text(), "ESTIMATE");
    EXPECT_EQ(s._ee_num_lbl->text(), "# PENDING");
    ASSERT_EQ(s.lines().size(), 2u);
    // Remembered so that the check after issuing can tell a kept line from one stored again under
    // a new id.
    const std::string item0 = s.lines()[0].remote_item_id;
    EXPECT_FALSE(item0.empty());
    choose(s._f_pay, QStringLiteral("VISA"));
    dialogs().queue_yes_no(false);
    click(button("btn_issue"));
    // The method is already chosen in the form here, yet a "no" must not let it or the new type
    // reach the row.
    EXPECT_EQ(row(id)["is_estimate"], 1);  // "no": still an estimate
    dialogs().queue_yes_no(true);
    click(button("btn_issue"));
    auto b = boxes();
    // Two questions, one for each click on the button; the saves in between raised no box. b[1] is
    // the one answered with yes.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].title, "Issue Invoice");
    EXPECT_EQ(b[1].text, "Convert this estimate to an invoice?\nYou will need to select a payment method.");
    Json inv = row(id);
    EXPECT_EQ(inv["is_estimate"], 0);
    EXPECT_EQ(inv["status"], "PAID");
    EXPECT_EQ(inv["test_result"], "FAIL");
    // 11175 cents for the two lines plus 500 for the fee that paying by VISA adds.
    EXPECT_EQ(inv["amount_cents"], 11675);  // with the card fee
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
    // Exactly one: issuing neither gave the line a new id nor stored a second copy beside it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_lines WHERE remote_item_id='" + item0 + "'"), 1);
    finish_post_save(s);

    // An open invoice cannot be issued again.
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QString::fromStdString(id)}});
    EXPECT_EQ(s._ee_type_lbl->text(), "INVOICE");
    dialogs().clear();
    // No answer is queued, because the refusal must come before any question is asked.
    click(button("btn_issue"));
    b = boxes();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].kind, "info");
    EXPECT_EQ(b[0].title, "Already Issued");
    EXPECT_EQ(b[0].text, "This document is already an invoice.");

    // SAVE ESTIMATE turns it back into an estimate, same id and number.
    {
        // No engine runs in this test, so the number is written by hand. The form was loaded
        // before this write, so finding 31 after the save shows that the stored number is kept and
        // not overwritten from the form.
        auto db = open_db();
        db->exec("UPDATE invoices SET invoice_number=31 WHERE invoice_id='" + id + "'");
    }
    click(button("btn_save_estimate"));
    Json back = row(id);
    EXPECT_EQ(back["is_estimate"], 1);
    EXPECT_EQ(back["status"], "ESTIMATE");
    EXPECT_EQ(back["invoice_number"], 31);
    // The result belongs to an issued document: the FAIL set by issuing is emptied again, although
    // the failed line is still there.
    EXPECT_EQ(back["test_result"], "");
    finish_post_save(s);
}

// An unreachable service must not hold the clerk up: the invoice is stored, its PDF opens without
// a number, and the events stay queued.
TEST_F(EntryFlows, IssueDirectlyWithTheServiceUnreachableOpensThePendingPdf) {
    use_engine();  // the engine talks to a port where nothing answers
    auto& s = open_form();
    fill_two_lines(s);
    s._f_company->setText(QStringLiteral("ACME"));
    choose(s._f_pay, QStringLiteral("CHARGE"));
    dialogs().queue_yes_no(true);
    click(button("btn_issue"));
    EXPECT_EQ(app().current_screen(), "doc_list");
    const std::string id = app()._editing_id;
    Json inv = row(id);
    // A charged invoice gets the status CHARGE where one paid by VISA gets PAID.
    EXPECT_EQ(inv["status"], "CHARGE");
    // The company on the form names the account. 116.75 is 5.00 more than the 111.75 that the same
    // two lines come to on an estimate.
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE company_name='ACME' AND total_owed=116.75"), 1);
    finish_post_save(s);
    EXPECT_EQ(row(id)["invoice_number"], 0);
    EXPECT_GE(count("SELECT COUNT(*) FROM outbox"), 4);  // still waiting for the service
    ASSERT_NE(s.last_viewer(), nullptr);
    // Polled, since the viewer may not have its page at the moment it is opened.
    EXPECT_TRUE(wait_until([&] { return s.last_viewer()->page_count() == 1; }, 5000));
    const auto runs = output::testing::read_text(row(id)["pdf_path"].get<std::string>());
    EXPECT_EQ(output::testing::find_runs(runs, "Invoice #: PENDING").size(), 1u);
    // The failed attempt to reach the service adds no box of its own.
    EXPECT_EQ(boxes().size(), 1u) << "only the question";
}

// The document is stored through save_document() and not through the form, so its fee can differ
// from the one the form would add today.
TEST_F(EntryFlows, LoadShowsStoredLinesAndMethodWithoutReapplyingTheFee) {
    std::string id;
    {
        auto db = open_db();
        std::vector<LineRecord> lines(2);
        lines[0].service = "Smog Test";
        lines[0].result = "Pass";
        lines[0].price = 60.0;
        lines[0].plate = "7ABC123";
        lines[0].odometer = "42000";
        lines[1].service = kCardFeeService;
        lines[1].price = 4.0;  // an older fee than the business record's 5.00
        FormRecord f;
        f.first = "JANE";
        f.company = "ACME";
        f.phone = "805-555-0100";
        f.veh_state = "AZ";
        f.acct_id = "ACME";
        f.po = "PO-7";
        f.date = "2024-02-29";
        f.pay = "VISA";
        f.notes = "Call first";
        id = save_document(*db, f, lines, false, "").invoice_id;
        // Gives the label a number to show; at 0 it would read "# PENDING".
        db->exec("UPDATE invoices SET invoice_number=17 WHERE invoice_id='" + id + "'");
    }
    auto& s = open_form();
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QString::fromStdString(id)}});
    EXPECT_EQ(app()._editing_id, id);
    EXPECT_EQ(s._ee_type_lbl->text(), "INVOICE");
    EXPECT_EQ(s._ee_num_lbl->text(), "# 17");
    ASSERT_EQ(s.lines().size(), 2u);
    EXPECT_DOUBLE_EQ(s.lines()[1].price, 4.0);
    EXPECT_EQ(s._lines_tree->topLevelItem(1)->text(5), "$4.00");
    EXPECT_EQ(s._f_pay->currentText(), "VISA");
    // 60.00 plus the stored 4.00. Had loading VISA applied the fee afresh, as choosing it does,
    // the total would be 65.00.
    EXPECT_EQ(s._total_lbl->text(), "Total: $64.00");
    // The plate is taken from the stored line, while the odometer of that same line is left out of
    // its field.
    EXPECT_EQ(text(s._f_plate), "7ABC123");
    EXPECT_EQ(text(s._f_vstate), "AZ");
    EXPECT_EQ(text(s._f_odo), "");  // odometers live on the lines
    EXPECT_EQ(text(s._f_po), "PO-7");
    EXPECT_EQ(s._f_acct_id->currentText(), "ACME");
    // A leap day, so the date has to come through loading as it was stored.
    EXPECT_EQ(s.inv_date(), "2024-02-29");
    EXPECT_EQ(s._f_notes->toPlainText(), "Call first");
    EXPECT_EQ(text(s._f_first), "JANE");
    EXPECT_EQ(text(s._f_phone), "805-555-0100");

    // A method outside the drop-down, as another device may store it.
    {
        auto db = open_db();
        db->exec("UPDATE invoices SET payment_method='ZELLE' WHERE invoice_id='" + id + "'");
    }
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QString::fromStdString(id)}});
    // A method the list does not offer must survive loading; otherwise saving the document again
    // would lose how it was paid.
    EXPECT_EQ(s._collect_form().pay, "ZELLE");
    s._clear_form();
    // Clearing the form brings the list back to its seven entries, so a method taken from one
    // document is not offered for the next.
    EXPECT_EQ(s._f_pay->count(), 7);
}

// Deleting works locally even when the server cannot be told. The test first deletes with nothing
// open, then answers no, then yes, and checks what goes and what stays.
TEST_F(EntryFlows, DeleteWithTheServiceUnreachable) {
    auto& s = open_form();
    click(button("btn_delete"));
    auto b = boxes();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].kind, "warning");
    EXPECT_EQ(b[0].title, "Nothing Open");
    EXPECT_EQ(b[0].text, "Open a document first.");

    {
        auto db = open_db();
        // The account exists at 0 beforehand, so the charge is added to it and the delete must
        // bring it back to 0 without removing the row.
        db->exec("INSERT INTO accounts (company_name, total_owed, updated_at) VALUES ('ACME', 0, 'x')");
    }
    fill_two_lines(s);
    s._f_company->setText(QStringLiteral("ACME"));
    choose(s._f_pay, QStringLiteral("CHARGE"));
    dialogs().clear();
    dialogs().queue_yes_no(true);
    click(button("btn_issue"));
    // Waits for the post-save work to end, so that the pdf_path read below is no longer about to
    // change.
    finish_post_save(s);
    const std::string id = app()._editing_id;
    const std::string pdf = row(id)["pdf_path"];
    ASSERT_TRUE(std::filesystem::exists(pdf));
    // Issuing has moved on to the list, so the document is opened again before it can be deleted
    // from the form.
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QString::fromStdString(id)}});

    // "No" keeps everything.
    dialogs().clear();
    dialogs().queue_yes_no(false);
    click(button("btn_delete"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);

    dialogs().clear();
    dialogs().queue_yes_no(true);
    click(button("btn_delete"));
    b = boxes();
    // Question, warning, confirmation: the failed server call is reported but does not stop the
    // local delete.
    ASSERT_EQ(b.size(), 3u);
    // The invoice never got a number, so the messages name it by the first eight characters of its
    // id.
    const QString num = QString::fromStdString(id.substr(0, 8));
    EXPECT_EQ(b[0].title, "Delete");
    EXPECT_EQ(b[0].text, QStringLiteral("Delete Invoice #%1 \u2014 ACME?\nThis removes it from this "
                                        "computer AND the server.\nCannot be undone.")
                             .arg(num));
    EXPECT_EQ(b[1].kind, "warning");
    EXPECT_EQ(b[1].title, "Server");
    // Only the two ends are compared, because the middle carries the reason for the failure, whose
    // wording is not fixed here.
    EXPECT_TRUE(b[1].text.startsWith(QStringLiteral("Server delete failed: ")));
    EXPECT_TRUE(b[1].text.endsWith(QStringLiteral("\nDeleted locally only.")));
    EXPECT_EQ(b[2].kind, "info");
    EXPECT_EQ(b[2].title, "Deleted");
    EXPECT_EQ(b[2].text, QStringLiteral("Invoice #%1 deleted.").arg(num));
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_lines"), 0);
    EXPECT_FALSE(std::filesystem::exists(pdf));
    // The form must let go of the id, or it would still point at a document that is gone.
    EXPECT_EQ(app()._editing_id, "");
    EXPECT_EQ(app().current_screen(), "doc_list");
    // Customer and vehicles stay; the account charge is taken back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles"), 2);
    // The charge of 116.75 made by issuing is subtracted again, leaving the 0 the account began
    // with.
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE total_owed=0"), 1);
    // The server delete is kept until the service has it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_deletes WHERE kind='invoice' AND record_id='" + id + "'"), 1);
}

// A delete that fails on this computer keeps the document and its PDF
// together.
TEST_F(EntryFlows, AFailedDeleteKeepsTheDocumentsPdf) {
    auto& s = open_form();
    fill_two_lines(s);
    click(button("btn_save_estimate"));
    // Lets the post-save work finish first, so that it cannot touch the file while the delete is
    // being tested.
    finish_post_save(s);
    const std::string id = app()._editing_id;
    const std::string pdf = row(id)["pdf_path"];
    ASSERT_TRUE(std::filesystem::exists(pdf));
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QString::fromStdString(id)}});
    {
        auto db = open_db();
        // RAISE(ABORT) makes SQLite refuse the row delete with this message, much as a real
        // storage error would.
        db->exec("CREATE TRIGGER injected BEFORE DELETE ON invoices BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    dialogs().clear();
    dialogs().queue_yes_no(true);
    click(button("btn_delete"));
    // Picks out the error alone; the question answered with yes is recorded as well.
    const auto errors = dialogs().calls_of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].text.contains(QStringLiteral("disk full")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
    // The file may go only after the rows have gone. In the other order a failed delete would
    // leave a document naming a PDF that no longer exists.
    EXPECT_TRUE(std::filesystem::exists(pdf));
}

// A save is all or nothing, both in the database and on the screen.
TEST_F(EntryFlows, AFailedSaveShowsAnErrorAndStoresNothing) {
    auto& s = open_form();
    {
        auto db = open_db();
        // Persistent trigger: the form's own connection sees it.
        db->exec("CREATE TRIGGER injected AFTER INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    fill_two_lines(s);
    click(button("btn_save_estimate"));
    auto b = boxes();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].kind, "error");
    EXPECT_TRUE(b[0].text.contains(QStringLiteral("disk full")));
    // The form stays open with its lines and without an id, so the clerk can try again without
    // typing anything twice.
    EXPECT_EQ(app().current_screen(), "estimate_entry");
    EXPECT_EQ(app()._editing_id, "");
    EXPECT_EQ(s.lines().size(), 2u);
    // Looks at each table by itself, so that a single row left behind is reported under its
    // table's name.
    for (const char* t : {"invoices", "invoice_lines", "customers", "vehicles", "outbox"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
    EXPECT_EQ(s.last_viewer(), nullptr);
}

TEST_F(EntryFlows, SavingADocumentDeletedMeanwhileStoresItAgain) {
    auto& s = open_form();
    fill_two_lines(s);
    click(button("btn_save_estimate"));
    finish_post_save(s);
    const std::string id = app()._editing_id;
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QString::fromStdString(id)}});
    {
        auto db = open_db();
        // Removes the rows behind the form's back; it still holds the id and the lines it loaded.
        delete_document_rows(*db, id);  // as a pulled deletion would
    }
    click(button("btn_save_estimate"));
    EXPECT_TRUE(boxes().empty());
    // The save cannot count on the row being there: an UPDATE that matches nothing succeeds in
    // SQLite and would lose the document without an error.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE invoice_id='" + id + "'"), 1);
    // Both lines come back under the old id, neither lost nor doubled.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_lines WHERE invoice_id='" + id + "'"), 2);
    finish_post_save(s);
}

TEST_F(EntryFlows, ADocumentWithoutItsCustomerRowKeepsItsNamesWhenSavedAgain) {
    auto& s = open_form();
    std::string id;
    {
        auto db = open_db();
        std::vector<LineRecord> lines{make_line("Smog Test", "Pass", 60.0, 0, "", "7ABC123", "", "", "",
                                                "", "")};
        FormRecord f;
        f.first = "JOHN";
        f.last = "SMITH";
        f.company = "ACME";
        f.date = "2024-03-05";
        id = save_document(*db, f, lines, true, "").invoice_id;
        // As pulled before its customer event: the row names a customer not stored here.
        db->exec("PRAGMA foreign_keys=OFF");
        db->exec("UPDATE invoices SET customer_id='not-arrived' WHERE invoice_id='" + id + "'");
        // The outbox is emptied too, so a customer event found at the end can only come from the
        // second save.
        db->exec("DELETE FROM vehicles; DELETE FROM customers; DELETE FROM outbox");
    }
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QString::fromStdString(id)}});
    // With no customer row to read, the names have to come from the document's own row.
    EXPECT_EQ(text(s._f_first), "JOHN");
    EXPECT_EQ(text(s._f_last), "SMITH");
    EXPECT_EQ(text(s._f_company), "ACME");
    click(button("btn_save_estimate"));
    EXPECT_TRUE(boxes().empty());
    Json doc = row(id);
    // The company is used as the display name even though a first and last name are present; those
    // are kept in their own columns.
    EXPECT_EQ(doc["customer_name"], "ACME");
    EXPECT_EQ(doc["first_name"], "JOHN");
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE first_name='JOHN' AND last_name='SMITH' "
                    "AND company_name='ACME'"),
              1);
    // Guards against saving the missing customer as a blank one, which would take the names off
    // the document.
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE first_name='' AND last_name=''"), 0);
    // The queued event must carry the names as well, since it is what the service will be sent.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity='customer' AND "
                    "json_extract(payload,'$.first_name')='JOHN'"),
              1);
    finish_post_save(s);
}

// Two documents that build the same file name get files of their own; an
// issued estimate's file goes once the invoice's is written; a delete leaves
// a file another document names.
TEST_F(EntryFlows, EachDocumentOwnsItsPdfFile) {
    auto& s = open_form();
    fill_two_lines(s);
    click(button("btn_save_estimate"));
    finish_post_save(s);
    const std::string a = app()._editing_id;
    const std::string a_est = row(a)["pdf_path"];
    ASSERT_TRUE(std::filesystem::exists(a_est));

    // Drops the open document, so the next save makes a new one instead of updating A.
    s._clear_form();
    fill_two_lines(s);
    click(button("btn_save_estimate"));
    finish_post_save(s);
    const std::string b = app()._editing_id;
    const std::string b_est = row(b)["pdf_path"];
    EXPECT_NE(b_est, a_est);
    // Both documents have the same contents and so build the same name. The second gets a suffix:
    // name.pdf is taken, so it becomes name_2.pdf.
    EXPECT_EQ(std::filesystem::path(b_est).filename().string(),
              std::filesystem::path(a_est).stem().string() + "_2.pdf");
    EXPECT_TRUE(std::filesystem::exists(a_est));
    EXPECT_TRUE(std::filesystem::exists(b_est));

    // Issuing B renames its file: the estimate file goes, A's stays.
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QString::fromStdString(b)}});
    choose(s._f_pay, QStringLiteral("CASH"));
    dialogs().queue_yes_no(true);
    click(button("btn_issue"));
    finish_post_save(s);
    const std::string b_inv = row(b)["pdf_path"];
    EXPECT_NE(b_inv, b_est);
    EXPECT_TRUE(std::filesystem::exists(b_inv));
    // Checked after the post-save work: the estimate's file is replaced by the invoice's and must
    // not be left over.
    EXPECT_FALSE(std::filesystem::exists(b_est));
    EXPECT_TRUE(std::filesystem::exists(a_est));

    // A file both name stays when one of them is deleted.
    {
        auto db = open_db();
        // Makes both rows name A's file, a state the form itself avoids by adding the suffix.
        db->exec("UPDATE invoices SET pdf_path='" + a_est + "' WHERE invoice_id='" + b + "'");
    }
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QString::fromStdString(b)}});
    dialogs().queue_yes_no(true);
    click(button("btn_delete"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
    // One row still names the file, so deleting B must leave it on disk.
    EXPECT_TRUE(std::filesystem::exists(a_est));
    // ...and goes with the last one.
    app().show_screen("estimate_entry", {{QStringLiteral("invoice_id"), QString::fromStdString(a)}});
    dialogs().queue_yes_no(true);
    click(button("btn_delete"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
    EXPECT_FALSE(std::filesystem::exists(a_est));
}
