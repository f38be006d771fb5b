// Issuing an invoice on the form against the stand-in cloud service: the
// service's number reaches the row and the rewritten PDF.
#include <QPushButton>

#include "cloud/test_server.h"
#include "documents/doc_store.h"
#include "form_fixture.h"
#include "support.h"  // tests/output: reading PDFs back

using namespace velmora;
using namespace velmora::entry;
using namespace velmora::documents;
using velmora::entry::testing::EntryFormTest;
using velmora::testing::click;
using velmora::testing::must_find;
using velmora::testing::process_events;

// Follows one invoice through the real chain: an account on the service, a login, the form, the
// outbox and the engine, then back into the row and the PDF.
TEST_F(EntryFormTest, IssuedInvoiceGetsItsNumberFromTheService) {
    cloud::TestServer server;
    server.start();
    server.create_company("shop", "pw-123", "Shop One");
    // The probe starts without a token and serves only to log in; the token and company id it gets
    // back go into the stored credentials.
    sync::ApiClient probe({server.base_url(), "", ""}, creds());
    auto login = probe.api_login("shop", "pw-123");
    ASSERT_TRUE(login.ok) << login.error;
    store_credentials({login.token, login.company_id, login.company_name, "shop", "pw-123"});
    set_api_base(server.base_url());
    use_engine();

    auto& s = open_form();
    s._f_first->setText(QStringLiteral("JANE"));
    s._f_last->setText(QStringLiteral("ROE"));
    s._f_plate->setText(QStringLiteral("7ABC123"));
    s._add_line();
    choose(s._f_pay, QStringLiteral("CASH"));
    dialogs().queue_yes_no(true);
    click(must_find<QPushButton>(&s, QStringLiteral("btn_issue")));
    const std::string id = app()._editing_id;
    // An empty id means the click stored nothing, and the look-ups below would have no document to
    // find.
    ASSERT_FALSE(id.empty());

    s.wait_post_save();
    process_events();  // the finishing step
    ASSERT_NE(s.last_viewer(), nullptr);

    auto db = open_db();
    Json row = *document_row(*db, id);
    const std::int64_t number = row["invoice_number"].get<std::int64_t>();
    EXPECT_GT(number, 0);
    EXPECT_EQ(row["synced"], 1);
    const auto runs = output::testing::read_text(row["pdf_path"].get<std::string>());
    EXPECT_EQ(output::testing::find_runs(runs, "Invoice #: " + std::to_string(number)).size(), 1u);
    // PENDING is what the PDF prints while the number is 0, so finding none shows the file was
    // written again after the number came.
    EXPECT_TRUE(output::testing::find_runs(runs, "PENDING", true).empty());
    SQLite::Statement left(*db, "SELECT COUNT(*) FROM outbox");
    ASSERT_TRUE(left.executeStep());
    EXPECT_EQ(left.getColumn(0).getInt(), 0);  // everything reached the service

    // The service holds the document's lines under the ids stored here.
    SQLite::Statement ids(*db, "SELECT remote_item_id FROM invoice_lines WHERE invoice_id=?");
    // A hyphenated UUID has 32 hex digits and 4 hyphens, hence 36. Only the first row returned is
    // looked at.
    ids.bind(1, id);
    ASSERT_TRUE(ids.executeStep());
    EXPECT_EQ(ids.getColumn(0).getString().size(), 36u);
}
