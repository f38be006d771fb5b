// The settings screen: its frame, the Business Info, Services and Printer
// pages.
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backoffice/business_page.h"
#include "backoffice/register.h"
#include "backoffice/services_page.h"
#include "backoffice/settings_screen.h"
#include "doc_fixtures.h"
#include "gui_harness.h"
#include "output/printer_settings.h"
#include "store/settings.h"

namespace velmora::backoffice {
namespace {

using testing::count_rows;
using velmora::testing::click;
using velmora::testing::must_find;
using velmora::testing::set_text;
using Json = nlohmann::ordered_json;

// A numeric locale with a decimal comma, as Qt takes from the environment.
// When none is installed, one is compiled into a temporary folder.
class CommaLocale {
public:
    // setlocale with a null name only asks for the locale in force. The answer is copied into a
    // string because a later setlocale call may overwrite the buffer it points to, and the
    // destructor needs the name.
    CommaLocale() : before_(std::setlocale(LC_NUMERIC, nullptr)) {
        // The first name that is installed wins and ends the constructor with dir_ still empty.
        // That empty path later tells the destructor that neither LOCPATH nor a folder has to be
        // undone.
        for (const char* n : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
            if (std::setlocale(LC_NUMERIC, n)) return;
        // The process id keeps two test programs running at the same time from sharing, and
        // deleting, one folder.
        dir_ = std::filesystem::temp_directory_path() / ("velmora-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // The output folder carries the locale's own name, since the C library looks for a folder
        // of that name below LOCPATH.
        const std::string cmd =
            "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        (void)std::system(cmd.c_str());  // warnings give a non-zero code; setlocale decides
        // The old value is copied before setenv, which may invalidate the pointer from getenv. The
        // flag keeps "not set" apart from "set to an empty text", which the string alone could
        // not.
        const char* old = std::getenv("LOCPATH");
        if (old) old_locpath_ = old;
        had_locpath_ = old != nullptr;
        ::setenv("LOCPATH", dir_.c_str(), 1);
        // The result is not looked at here: if the locale could not be built, the old one stays in
        // force and active() answers false.
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    }
    // Undoes what the constructor changed, so tests that run later in the same process do not
    // inherit the comma.
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, before_.c_str());
        if (!dir_.empty()) {
            if (had_locpath_)
                ::setenv("LOCPATH", old_locpath_.c_str(), 1);
            else
                ::unsetenv("LOCPATH");
            // With an error_code, remove_all reports a failure instead of throwing. An exception
            // leaving a destructor would end the whole test program.
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    // Asks the C library which decimal point is in force, so one check covers both the installed
    // and the freshly compiled locale.
    bool active() const { return std::string(std::localeconv()->decimal_point) == ","; }

private:
    std::string before_;
    std::filesystem::path dir_;
    std::string old_locpath_;
    // Decides between putting the old LOCPATH back and removing the variable.
    bool had_locpath_ = false;
};

// Tests seed settings through db_, drive a page, then read the settings and the outbox back
// through db_. The app is not built in SetUp but by the first call of screen(), so a test decides
// what is stored before the pages are built.
class SettingsScreenTest : public velmora::testing::GuiTest {
protected:
    // The screen is registered before a test can build the app, because screen() later looks it up
    // there by the name "settings".
    void SetUp() override {
        GuiTest::SetUp();
        register_settings_screen();
        db_ = open_db();
    }
    // The test's own connection is let go before the base class takes its environment down.
    void TearDown() override {
        db_.reset();
        GuiTest::TearDown();
    }
    // Builds the app on the first call and returns the screen of that same app until
    // destroy_app(). Pointers into the screen end with the app, which is why the tests that loop
    // fetch their page again in each round. The cast gives null if the name leads to another kind
    // of screen.
    SettingsScreen* screen() {
        shell::App& a = has_app() ? app() : make_app();
        return dynamic_cast<SettingsScreen*>(a.screen("settings"));
    }
    ServicesPage* services() { return screen()->services_page(); }
    // The ordered JSON type keeps the keys as they stand in the stored text, so tests can check a
    // service's place in the list with begin(). A setting that was never stored reads as an empty
    // object.
    Json stored_services() { return Json::parse(store::get_setting(*db_, "services", "{}")); }
    // The queued events as entity/action and payload.
    std::vector<std::pair<std::string, Json>> events() {
        std::vector<std::pair<std::string, Json>> out;
        // Sorting by id gives the order of queueing, so events()[0] is the oldest change still
        // waiting.
        SQLite::Statement q(*db_, "SELECT entity || '/' || action, payload FROM outbox ORDER BY id");
        while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), Json::parse(q.getColumn(1).getString()));
        return out;
    }
    // Writes behind the page's back. Before the page is built this is its starting list;
    // afterwards it plays the part of a pull the page has not heard of.
    void set_services(const char* json) { store::set_setting(*db_, "services", json); }

    store::DbPtr db_;
};

TEST_F(SettingsScreenTest, FourPaddedTabsSyncFirstAndBackToTheList) {
    SettingsScreen* s = screen();
    // A fatal check, because the lines below go through the pointer.
    ASSERT_NE(s, nullptr);
    QTabWidget* t = s->tabs();
    ASSERT_EQ(t->count(), 4);
    EXPECT_EQ(t->tabText(0), "  Sync / Account  ");
    EXPECT_EQ(t->tabText(1), "  Business Info  ");
    EXPECT_EQ(t->tabText(2), "  Services  ");
    EXPECT_EQ(t->tabText(3), "  Printer  ");
    EXPECT_EQ(t->currentIndex(), 0);
    app().show_screen("settings");
    // Tab 2 differs from the starting tab 0, so a screen built anew on the second showing would be
    // noticed by its index.
    t->setCurrentIndex(2);
    app().show_screen("doc_list");
    app().show_screen("settings");
    EXPECT_EQ(t->currentIndex(), 2);  // showing again keeps the pages
    click(must_find<QPushButton>(s, "_settings_back"));
    EXPECT_EQ(app().current_screen(), "doc_list");
}

TEST_F(SettingsScreenTest, PrinterPageIsHostedAndBuildingItStoresTheSetting) {
    // Read before screen() is called: it shows that the record found below comes from building the
    // page and was not there already.
    EXPECT_EQ(store::get_setting(*db_, "printer_setting", ""), "");
    SettingsScreen* s = screen();
    ASSERT_NE(s->printer_page(), nullptr);
    // Asks for an ancestor and not for equality, so the printer page may sit inside a wrapper on
    // its tab.
    EXPECT_TRUE(s->tabs()->widget(3)->isAncestorOf(s->printer_page()));
    const Json rec = Json::parse(store::get_setting(*db_, "printer_setting", "{}"));
    EXPECT_EQ(rec["mode"], "pdf");
    EXPECT_EQ(rec["copies"], 1);
}

TEST_F(SettingsScreenTest, BusinessSaveTrimsFieldsAndFallsBackToTheCardFee) {
    // Stored before the page is built so that its fields start from it. The unknown key "extra"
    // shows later that a save writes a new record and does not merge into the old one.
    store::set_setting(*db_, "business", R"({"name":"OLD","extra":"dropped","card_fee":3.5})");
    BusinessPage* b = screen()->business_page();
    EXPECT_EQ(b->field("name")->text(), "OLD");
    EXPECT_EQ(b->field("card_fee")->text(), "3.5");
    struct Case {
        const char* fee;
        double stored;
    };
    // Empty and unreadable fees become 5.0, and " 2.75 " is read without its blanks. "0x10" is
    // there because C's strtod would take it as 16; as a fee it has to count as unreadable and
    // give 5.0 too.
    for (const Case c : {Case{"", 5.0}, Case{"abc", 5.0}, Case{" 2.75 ", 2.75}, Case{"0x10", 5.0}}) {
        set_text(b->field("name"), "  NEW SHOP ");
        set_text(b->field("card_fee"), c.fee);
        // Blanks and a line break alone are trimmed away, so the notice is stored as an empty
        // text.
        b->notice()->setPlainText("  \n");
        // The recorded boxes add up over the rounds; without clearing, the count of one below
        // would fail from the second round on.
        dialogs().clear();
        click(must_find<QPushButton>(b, "_biz_save"));
        ASSERT_EQ(dialogs().calls_of("info").size(), 1u) << c.fee;
        EXPECT_EQ(dialogs().calls_of("info")[0].text, "Business info saved.");
        const Json rec = Json::parse(store::get_setting(*db_, "business"));
        EXPECT_DOUBLE_EQ(rec["card_fee"].get<double>(), c.stored) << c.fee;
        // The fee goes into the record as a JSON number, not as the text from the field.
        EXPECT_TRUE(rec["card_fee"].is_number());
        EXPECT_EQ(rec["name"], "NEW SHOP");
        EXPECT_EQ(rec["invoice_notice"], "");
        EXPECT_FALSE(rec.contains("extra"));
    }
}

TEST_F(SettingsScreenTest, LogoBrowseOffersTwoFiltersAndRefusesWhatIsNoImage) {
    const std::string good = (tmp() / "logo.png").string();
    QImage img(4, 4, QImage::Format_RGB32);
    img.fill(Qt::blue);
    ASSERT_TRUE(img.save(QString::fromStdString(good)));
    const std::string bad = (tmp() / "notes.png").string();
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // page opens the file. The name ends in .png, so the refusal has to come from the content and
    // not from the extension.
    std::ofstream(bad) << "not an image";
    BusinessPage* b = screen()->business_page();

    // The queued path is what the next file dialog returns, so one is queued before each browse.
    dialogs().queue_file(QString::fromStdString(good));
    b->browse_logo();
    EXPECT_EQ(b->field("logo_path")->text().toStdString(), good);
    // A file that cannot be read as an image brings one warning, and the field keeps the path
    // chosen before.
    dialogs().queue_file(QString::fromStdString(bad));
    b->browse_logo();
    EXPECT_EQ(b->field("logo_path")->text().toStdString(), good);
    ASSERT_EQ(dialogs().calls_of("warning").size(), 1u);
    dialogs().queue_file(QString());  // cancelled
    b->browse_logo();
    EXPECT_EQ(b->field("logo_path")->text().toStdString(), good);
    // Three dialogs were opened, the refused and the cancelled one included. The filters are
    // checked on the first.
    const auto files = dialogs().calls_of("open_file");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].title, "Select Logo");
    EXPECT_EQ(files[0].text, "Image Files (*.png *.jpg *.jpeg *.gif *.bmp);;All Files (*.*)");

    // Typed by hand: the stored logo stays.
    click(must_find<QPushButton>(b, "_biz_save"));
    // Typing goes round browse_logo() and its check, so the save has to look at the file itself.
    // It keeps the path stored by the save before and puts that path back into the field.
    set_text(b->field("logo_path"), QString::fromStdString(bad));
    click(must_find<QPushButton>(b, "_biz_save"));
    EXPECT_EQ(Json::parse(store::get_setting(*db_, "business"))["logo_path"], good);
    EXPECT_EQ(b->field("logo_path")->text().toStdString(), good);
}

// The built-in defaults (nothing stored) and a stored list alike: a Save
// without a change writes nothing, so a page that was never edited cannot
// push its values over the shop's.
TEST_F(SettingsScreenTest, SaveWritesAndQueuesOnlyTheRowsTheClerkChanged) {
    // The ids are four characters long, which below tells an id that was kept from a newly made
    // one of 36 characters.
    const char* stored_list =
        R"({"Smog Test":{"price":54.99,"cert_fee":8.25,"service_id":"id-1"},"Wash":{"price":5,"cert_fee":0,"service_id":"id-2"}})";
    for (const char* before : {"", stored_list}) {
        SCOPED_TRACE(before);
        set_services(before);
        db_->exec("DELETE FROM outbox");
        dialogs().clear();
        ServicesPage* p = services();
        app().show_screen("settings");
        // Rows 0 and 1 are edited below, so fewer than two would read past the end.
        ASSERT_GE(p->rows().size(), 2u);
        p->save_changes();
        EXPECT_TRUE(events().empty());
        // Compares the raw stored text, so even a rewrite with other spacing or number formats
        // would show.
        EXPECT_EQ(store::get_setting(*db_, "services", ""), before);
        ASSERT_EQ(dialogs().calls_of("info").size(), 1u);
        EXPECT_EQ(dialogs().calls_of("info")[0].text, "There are no changes to save.");

        // "51.750" is the same amount: no change either.
        set_text(p->rows()[0].price, p->rows()[0].price->text() + "0");
        // Row 1 is the one real change: 7.5 goes out as 750 cents. A single event below also
        // proves that row 0, with its extra zero, was not counted.
        set_text(p->rows()[1].price, "7.5");
        p->save_changes();
        const auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        // Taken from the row because it differs by round: "Clean Truck OBDII" among the defaults,
        // "Wash" in the stored list.
        const std::string second = p->rows()[1].name->text().toStdString();
        EXPECT_EQ(ev[0].first, "service/upsert");
        EXPECT_EQ(ev[0].second["name"], second);
        EXPECT_EQ(ev[0].second["default_price_cents"], 750);
        const Json list = stored_services();
        ASSERT_TRUE(list.contains(second)) << list.dump() << " " << ev[0].second.dump();
        EXPECT_EQ(list.size(), p->rows().size());  // the rest of the list stays stored
        // The event and the stored entry must carry one id, or the service and this computer would
        // know the same row by two.
        EXPECT_EQ(ev[0].second["service_id"], list[second]["service_id"]);
        // A stored row keeps "id-2". A default row has no id until it is first saved and then gets
        // a new one of 36 characters.
        EXPECT_EQ(list[second]["service_id"].get<std::string>().size(), *before ? 4u : 36u);
        EXPECT_EQ(list.begin().value().value("service_id", ""), *before ? "id-1" : "");  // untouched
        EXPECT_EQ(dialogs().calls_of("info")[1].text, "Services saved and queued for sync.");
        // The next round has to build its page from the other starting list, so the app and its
        // rows go first.
        destroy_app();
    }
}

TEST_F(SettingsScreenTest, AddedAmountsGoAsWholeCents) {
    struct Case {
        const char* price;
        const char* fee;
        long long price_cents, fee_cents;
    };
    // "0.29" guards the rounding: 0.29 * 100 is a little under 29 in a double, and cutting it off
    // would give 28. "1e1" is read as 10 and so gives 1000 cents, while empty or unreadable
    // amounts count as 0.
    const Case cases[] = {{"8.25", "0.5", 825, 50}, {"0.29", "", 29, 0}, {"abc", "1e1", 0, 1000}, {"", "x", 0, 0}};
    ServicesPage* p = services();
    for (const Case& c : cases) {
        // Adding stores and queues at once, without a Save. The queue is emptied first so that
        // ev[0] belongs to this round.
        db_->exec("DELETE FROM outbox");
        // The name is typed again in each round because a successful add empties the field. The
        // blanks around it must not reach the event.
        set_text(p->new_name(), "  Brake Check ");
        set_text(p->new_price(), c.price);
        set_text(p->new_fee(), c.fee);
        p->add_service_clicked();
        const auto ev = events();
        ASSERT_EQ(ev.size(), 1u) << c.price;
        EXPECT_EQ(ev[0].second["name"], "Brake Check");
        EXPECT_EQ(ev[0].second["default_price_cents"], c.price_cents) << c.price;
        EXPECT_EQ(ev[0].second["cert_fee_cents"], c.fee_cents) << c.fee;
    }
    EXPECT_TRUE(dialogs().calls().empty());  // no message on add
    // Added at the end once, replaced where it stands after that.
    EXPECT_EQ(p->rows().size(), 4u);
    // Three defaults come first, so the added service stands at index 3. The later rounds use the
    // same name and replace that row.
    EXPECT_EQ(p->rows()[3].name->text(), "Brake Check");
    EXPECT_EQ(p->new_name()->text(), "");
}

TEST_F(SettingsScreenTest, AddingAnExistingNameReplacesItInPlaceWithANewId) {
    set_services(R"({"Smog Test":{"price":51.75,"cert_fee":8.25,"service_id":"old-id"},"Wash":{"price":5,"cert_fee":0}})");
    ServicesPage* p = services();
    // The fee field is left empty on purpose: the new entry gets a fee of 0 and does not take over
    // the old 8.25.
    set_text(p->new_name(), "Smog Test");
    set_text(p->new_price(), "60");
    p->add_service_clicked();
    const Json list = stored_services();
    // The first key is still "Smog Test", so the entry was replaced where it stood and not moved
    // behind "Wash".
    EXPECT_EQ(list.begin().key(), "Smog Test");
    EXPECT_DOUBLE_EQ(list["Smog Test"]["price"].get<double>(), 60.0);
    EXPECT_DOUBLE_EQ(list["Smog Test"]["cert_fee"].get<double>(), 0.0);
    EXPECT_NE(list["Smog Test"]["service_id"], "old-id");
    // A name of blanks counts as missing and brings a warning.
    set_text(p->new_name(), "   ");
    p->add_service_clicked();
    ASSERT_EQ(dialogs().calls_of("warning").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("warning")[0].title, "Missing");
    EXPECT_EQ(dialogs().calls_of("warning")[0].text, "Enter a service name.");
}

TEST_F(SettingsScreenTest, DeleteAsksAndQueuesTheDeleteEvenWithoutAnId) {
    ServicesPage* p = services();
    // Answering No must leave the queue empty. This round calls delete_row() directly, while the
    // second one goes through the row's own button.
    dialogs().queue_yes_no(false);
    p->delete_row(1);
    EXPECT_TRUE(events().empty());
    ASSERT_EQ(dialogs().calls_of("yes_no").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].title, "Delete Service");
    EXPECT_EQ(dialogs().calls_of("yes_no")[0].text,
              "Delete 'Clean Truck OBDII'?\nThis will sync the deletion to all devices.");
    dialogs().queue_yes_no(true);
    click(p->rows()[1].remove);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, "service/delete");
    EXPECT_EQ(ev[0].second["name"], "Clean Truck OBDII");
    // Nothing was stored, so the default row had no id of its own; the delete event still carries
    // a full one of 36 characters.
    EXPECT_EQ(ev[0].second["service_id"].get<std::string>().size(), 36u);
    const Json list = stored_services();
    // The two defaults that remain are now stored as a list, so the deleted one does not come back
    // with the built-in values.
    EXPECT_EQ(list.size(), 2u);
    EXPECT_FALSE(list.contains("Clean Truck OBDII"));
    EXPECT_EQ(p->rows().size(), 2u);
}

TEST_F(SettingsScreenTest, RenamingInItsRowKeepsTheIdAndDropsTheOldName) {
    set_services(R"({"Smog Test":{"price":51.75,"cert_fee":8.25,"service_id":"id-1"},"Wash":{"price":5,"cert_fee":0,"service_id":"id-2"}})");
    ServicesPage* p = services();
    set_text(p->rows()[0].name, "Smog Check");
    set_text(p->rows()[1].name, "  ");  // blank: keeps its name
    set_text(p->rows()[1].price, "7.5");
    p->save_changes();
    const Json list = stored_services();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list.contains("Smog Test"));
    // The id stays with the row through the rename, so the new name is the same service and not
    // another one.
    EXPECT_EQ(list["Smog Check"]["service_id"], "id-1");
    EXPECT_EQ(list["Wash"]["service_id"], "id-2");
    EXPECT_DOUBLE_EQ(list["Wash"]["price"].get<double>(), 7.5);
    // One event for each changed row: the rename is not queued as a delete and an add.
    EXPECT_EQ(events().size(), 2u);
}

// Amounts are shown with a point whatever the numeric locale, so a save
// reads back what was shown instead of zero or the default fee.
TEST_F(SettingsScreenTest, AmountsShowAndReadBackWithAPointUnderADecimalComma) {
    set_services(R"({"Smog Test":{"price":51.75,"cert_fee":8.25,"service_id":"id-1"},"Retest":{"price":120,"cert_fee":0,"service_id":"id-2"}})");
    store::set_setting(*db_, "business", R"({"name":"SHOP","card_fee":3.5})");
    // Set before the pages are built, so the stored amounts are also turned into text under the
    // comma. Its destructor puts the old locale back at the end of the test, also when the test is
    // skipped.
    CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma could be set";
    ServicesPage* p = services();
    BusinessPage* b = screen()->business_page();
    ASSERT_EQ(p->rows().size(), 2u);
    EXPECT_EQ(p->rows()[0].price->text(), "51.75");
    EXPECT_EQ(p->rows()[0].fee->text(), "8.25");
    // A whole amount is shown with one decimal, 120 as "120.0".
    EXPECT_EQ(p->rows()[1].price->text(), "120.0");
    EXPECT_EQ(b->field("card_fee")->text(), "3.5");
    // Read back as what they show: only the row typed in counts as changed.
    set_text(p->rows()[0].price, "52.5");
    p->save_changes();
    // The stored fee is 3.5 and not the fallback 5.0, so a fee that was misread on saving could
    // not pass unnoticed.
    click(must_find<QPushButton>(b, "_biz_save"));
    const Json list = stored_services();
    EXPECT_DOUBLE_EQ(list["Smog Test"]["price"].get<double>(), 52.5);
    EXPECT_DOUBLE_EQ(list["Smog Test"]["cert_fee"].get<double>(), 8.25);
    EXPECT_DOUBLE_EQ(list["Retest"]["price"].get<double>(), 120.0);
    // One event: "120.0" in the other row was read back as 120 and not taken for a change.
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    // Reading "52.5" only up to the point would give 5200 here.
    EXPECT_EQ(ev[0].second["default_price_cents"], 5250);
    EXPECT_EQ(ev[0].second["cert_fee_cents"], 825);
    EXPECT_DOUBLE_EQ(Json::parse(store::get_setting(*db_, "business"))["card_fee"].get<double>(), 3.5);
}

// The second computer of a shop: its page was built before the first pull.
// Showing the screen and every pull bring the stored list; rows the clerk is
// typing in keep the text (and the very entry being typed in).
TEST_F(SettingsScreenTest, ThePageShowsTheStoredListWhenShownAndAfterPulls) {
    // Built while nothing is stored, so the page starts with the three defaults.
    ServicesPage* p = services();
    ASSERT_EQ(p->rows().size(), 3u);
    EXPECT_EQ(p->rows()[0].price->text(), "51.75");  // the defaults, nothing stored yet
    set_services(R"({"Smog Test":{"price":54.99,"cert_fee":8.25,"service_id":"id-1"},)"
                 R"("Retest":{"price":120,"cert_fee":0,"service_id":"id-2"},"Wash":{"price":5,"cert_fee":0,"service_id":"id-3"}})");
    app().show_screen("settings");
    ASSERT_EQ(p->rows().size(), 3u);
    EXPECT_EQ(p->rows()[0].price->text(), "54.99");
    // `built` holds the values the row was made from, the id included; it moves on to the stored
    // entry when the row is refreshed.
    EXPECT_EQ(p->rows()[0].built.service_id, "id-1");
    EXPECT_EQ(p->rows()[2].name->text(), "Wash");
    // After the refresh the rows agree with the store, so Save finds nothing to write. A page
    // still holding the default 51.75 could have put it over 54.99.
    p->save_changes();
    EXPECT_TRUE(events().empty());
    EXPECT_DOUBLE_EQ(stored_services()["Smog Test"]["price"].get<double>(), 54.99);

    // The clerk types in Retest; a pull changes Smog Test and Retest, deletes
    // Wash and adds Tire Check.
    QLineEdit* typing = p->rows()[1].price;
    set_text(typing, "125");
    set_services(R"({"Smog Test":{"price":49,"cert_fee":8.25,"service_id":"id-1"},)"
                 R"("Retest":{"price":110,"cert_fee":0,"service_id":"id-2"},"Tire Check":{"price":9,"cert_fee":0,"service_id":"id-9"}})");
    // Called directly, so the refresh that follows a pull runs at once and without a service.
    app()._apply_sync();
    ASSERT_EQ(p->rows().size(), 3u);
    // Nobody typed in this row, so it follows the pull.
    EXPECT_EQ(p->rows()[0].price->text(), "49.0");
    EXPECT_EQ(p->rows()[1].price, typing);
    EXPECT_EQ(typing->text(), "125");
    // The untouched Wash row is gone, and the new service takes over index 2.
    EXPECT_EQ(p->rows()[2].name->text(), "Tire Check");
    EXPECT_EQ(p->rows()[2].built.service_id, "id-9");
    // The object names follow the row's present position, so "_svc_name_2" has to lead to the new
    // row and not to the removed one.
    EXPECT_EQ(must_find<QLineEdit>(p, "_svc_name_2"), p->rows()[2].name);
}

// The same through the program's own engine: a pulled price shows without
// any click.
TEST_F(SettingsScreenTest, APulledPriceReachesTheShownPage) {
    velmora::testing::FakeCloud cloud;
    // Set before the engine is in use, so its first pull already finds the event. The service
    // counts in cents: 5499 has to appear as "54.99".
    cloud.set_pull_answer(R"({"events":[{"seq":1,"entity":"service","action":"upsert","payload":)"
                          R"({"service_id":"id-1","name":"Smog Test","default_price_cents":5499,"cert_fee_cents":825}}]})");
    set_api_base(cloud.base_url());
    store_credentials({"tok", "co-1", "Harbor Smog", "clerk", "pw"});
    use_engine();
    ServicesPage* p = services();
    app().show_screen("settings");
    // The row is looked up anew on each try, because a refresh may replace it. Until the pull
    // arrives it shows the default 51.75, so the wait cannot succeed too early.
    EXPECT_TRUE(velmora::testing::wait_until([&] { return p->rows()[0].price->text() == "54.99"; }, 8000))
        << p->rows()[0].price->text().toStdString();
    EXPECT_EQ(p->rows()[0].built.service_id, "id-1");
}

// Smog Test changed on another computer after the page showed it, and typed
// here too: the clerk is asked (default No) before anything is written.
TEST_F(SettingsScreenTest, ARowChangedOnBothComputersIsAskedAboutBeforeAnythingIsWritten) {
    // The same conflict is answered with No first and then with Yes, each time with a new app.
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        set_services(R"({"Smog Test":{"price":51.75,"cert_fee":8.25,"service_id":"id-1"},"Wash":{"price":5,"cert_fee":0,"service_id":"id-2"}})");
        db_->exec("DELETE FROM outbox");
        dialogs().clear();
        ServicesPage* p = services();
        app().show_screen("settings");
        set_text(p->rows()[0].price, "54.99");
        set_text(p->rows()[1].price, "6");
        // A pull that this page has not shown yet.
        set_services(R"({"Smog Test":{"price":49,"cert_fee":8.25,"service_id":"id-1"},"Wash":{"price":5,"cert_fee":0,"service_id":"id-2"}})");
        // 99 is a count the queue cannot have here. If the question were never asked, the check
        // for 0 would fail instead of passing by chance.
        std::size_t queued_when_asked = 99;
        double stored_when_asked = 0;
        // Runs while the question is open and looks at the queue and the store at that moment,
        // which no check after the save could do.
        dialogs().on_yes_no([&](const auto&) {
            queued_when_asked = events().size();
            stored_when_asked = stored_services()["Wash"]["price"].get<double>();
        });
        dialogs().queue_yes_no(yes);
        click(must_find<QPushButton>(p, "_svc_save"));
        const auto asked = dialogs().calls_of("yes_no");
        ASSERT_EQ(asked.size(), 1u);
        // Both amounts are written out with two decimals, though the row itself shows the stored
        // one as "49.0".
        EXPECT_EQ(asked[0].text, "Smog Test was changed on another computer to $49.00. Save your $54.99?");
        EXPECT_FALSE(asked[0].default_yes);
        EXPECT_EQ(queued_when_asked, 0u);
        // Wash is not in question, yet it still has its old price of 5 here: the question comes
        // before the whole save and not just before its own row.
        EXPECT_DOUBLE_EQ(stored_when_asked, 5.0);

        const Json list = stored_services();
        EXPECT_DOUBLE_EQ(list["Smog Test"]["price"].get<double>(), yes ? 54.99 : 49.0);
        EXPECT_DOUBLE_EQ(list["Wash"]["price"].get<double>(), 6.0);  // not in question: saved
        std::vector<std::string> names;
        for (const auto& [what, payload] : events()) names.push_back(payload["name"]);
        const std::vector<std::string> expected =
            yes ? std::vector<std::string>{"Smog Test", "Wash"} : std::vector<std::string>{"Wash"};
        EXPECT_EQ(names, expected);
        // After No the row gives up the typed 54.99 and shows the other computer's price.
        EXPECT_EQ(p->rows()[0].price->text(), yes ? "54.99" : "49.0");
        // The callback refers to variables of this round, so it is taken away before they go out
        // of scope.
        dialogs().on_yes_no(nullptr);
        destroy_app();
    }
}

// A service deleted on another computer is not stored again, whether its row
// was typed in or not, and whether the page heard of the delete or not.
TEST_F(SettingsScreenTest, APulledDeleteIsNeverRevivedBySave) {
    for (const bool heard : {false, true}) {
        SCOPED_TRACE(heard ? "after a refresh" : "before any refresh");
        // Retest has no id, so the deletion has to be noticed for a row known by its name alone.
        set_services(R"({"Smog Test":{"price":51.75,"cert_fee":8.25,"service_id":"id-1"},)"
                     R"("Wash":{"price":5,"cert_fee":0,"service_id":"id-2"},"Retest":{"price":120,"cert_fee":0}})");
        db_->exec("DELETE FROM outbox");
        dialogs().clear();
        ServicesPage* p = services();
        app().show_screen("settings");
        set_text(p->rows()[0].price, "52");
        set_text(p->rows()[1].price, "6");  // Wash, deleted meanwhile; Retest untouched
        // The pulled list holds Smog Test alone: Wash and Retest are both gone, the first with an
        // unsaved price in its row.
        set_services(R"({"Smog Test":{"price":51.75,"cert_fee":8.25,"service_id":"id-1"}})");
        if (heard) {
            // The refresh drops the untouched Retest row but keeps Wash, whose typed "6" would
            // otherwise vanish without a word.
            app()._apply_sync();
            ASSERT_EQ(p->rows().size(), 2u);  // the typed-in row stays in view
            EXPECT_EQ(p->rows()[1].price->text(), "6");
        }
        p->save_changes();
        const Json list = stored_services();
        ASSERT_EQ(list.size(), 1u) << list.dump();
        EXPECT_DOUBLE_EQ(list["Smog Test"]["price"].get<double>(), 52.0);
        const auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].second["name"], "Smog Test");
        // The box names Wash and not Retest: nothing was typed there, so the clerk loses nothing
        // by its deletion.
        ASSERT_EQ(dialogs().calls_of("info").size(), 1u);
        EXPECT_EQ(dialogs().calls_of("info")[0].text,
                  "Services saved and queued for sync.\n\nNot saved, deleted on another computer: Wash");
        // Once the save has reported it, the row of the deleted service leaves the page too.
        EXPECT_EQ(p->rows().size(), 1u);
        destroy_app();
    }
}

// "Add Service" and a row's delete read the list again; prices typed into
// the other rows and not saved yet stay typed.
TEST_F(SettingsScreenTest, AddAndDeleteKeepWhatWasTypedInTheOtherRows) {
    ServicesPage* p = services();
    set_text(p->rows()[0].price, "54.75");
    set_text(p->new_name(), "Brake Check");
    set_text(p->new_price(), "20");
    click(must_find<QPushButton>(p, "_svc_add"));
    ASSERT_EQ(p->rows().size(), 4u);
    EXPECT_EQ(p->rows()[0].price->text(), "54.75");
    EXPECT_EQ(p->rows()[3].name->text(), "Brake Check");
    // Typed in row 2, which moves up to row 1 when the row before it is deleted. The text has to
    // move with its service and not stay at its index.
    set_text(p->rows()[2].fee, "3");
    dialogs().queue_yes_no(true);
    click(p->rows()[1].remove);
    ASSERT_EQ(p->rows().size(), 3u);
    EXPECT_EQ(p->rows()[0].price->text(), "54.75");
    EXPECT_EQ(p->rows()[1].fee->text(), "3");
    // The buttons are renumbered as well, so "_svc_del_1" belongs to the row that now stands
    // there.
    EXPECT_EQ(must_find<QPushButton>(p, "_svc_del_1"), p->rows()[1].remove);
    // The add and the delete have queued their own events; they are dropped so that the last count
    // covers the Save alone.
    db_->exec("DELETE FROM outbox");
    p->save_changes();
    const Json list = stored_services();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_DOUBLE_EQ(list["Smog Test"]["price"].get<double>(), 54.75);
    EXPECT_DOUBLE_EQ(list.begin().value()["price"].get<double>(), 54.75);
    // Two rows had unsaved text: the price of Smog Test and the fee of the row that moved up.
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(SettingsScreenTest, TheQuestionNamesWhatDiffers) {
    // The row as the page showed it. Each case sets against it what is stored now and what the
    // clerk typed.
    const ServiceRow shown{"Smog Test", "id-1", "Smog Test", "51.75", "8.25"};
    // The fee appears on both sides only when it differs: 9.0 against 8.25 names it, equal fees
    // leave it out. A changed name is named as well, and a blank typed name stands for the row's
    // own. Thousands are grouped, so "1234.5" becomes $1,234.50.
    struct Case {
        ServiceRow stored;
        const char* name;
        const char* price;
        const char* fee;
        const char* question;
    } cases[] = {
        {{"Smog Test", "id-1", "Smog Test", "49.0", "8.25"}, "Smog Test", "54.99", "8.25",
         "Smog Test was changed on another computer to $49.00. Save your $54.99?"},
        {{"Smog Test", "id-1", "Smog Test", "51.75", "9.0"}, "Smog Test", "54.99", "8.25",
         "Smog Test was changed on another computer to $51.75, cert fee $9.00. Save your $54.99, cert fee $8.25?"},
        {{"Smog Check", "id-1", "Smog Check", "51.75", "8.25"}, " ", "1234.5", "8.25",
         "Smog Test was changed on another computer to Smog Check $51.75. Save your Smog Test $1,234.50?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(service_conflict_question({shown, c.name, c.price, c.fee}, c.stored), c.question);
}

}  // namespace
}  // namespace velmora::backoffice
