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
    CommaLocale() : before_(std::setlocale(LC_NUMERIC, nullptr)) {
        for (const char* n : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
            if (std::setlocale(LC_NUMERIC, n)) return;
        dir_ = std::filesystem::temp_directory_path() / ("velmora-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string cmd =
            "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        (void)std::system(cmd.c_str());  // warnings give a non-zero code; setlocale decides
        const char* old = std::getenv("LOCPATH");
        if (old) old_locpath_ = old;
        had_locpath_ = old != nullptr;
        ::setenv("LOCPATH", dir_.c_str(), 1);
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    }
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, before_.c_str());
        if (!dir_.empty()) {
            if (had_locpath_)
                ::setenv("LOCPATH", old_locpath_.c_str(), 1);
            else
                ::unsetenv("LOCPATH");
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    bool active() const { return std::string(std::localeconv()->decimal_point) == ","; }

private:
    std::string before_;
    std::filesystem::path dir_;
    std::string old_locpath_;
    bool had_locpath_ = false;
};

class SettingsScreenTest : public velmora::testing::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        register_settings_screen();
        db_ = open_db();
    }
    void TearDown() override {
        db_.reset();
        GuiTest::TearDown();
    }
    SettingsScreen* screen() {
        shell::App& a = has_app() ? app() : make_app();
        return dynamic_cast<SettingsScreen*>(a.screen("settings"));
    }
    ServicesPage* services() { return screen()->services_page(); }
    Json stored_services() { return Json::parse(store::get_setting(*db_, "services", "{}")); }
    // The queued events as entity/action and payload.
    std::vector<std::pair<std::string, Json>> events() {
        std::vector<std::pair<std::string, Json>> out;
        SQLite::Statement q(*db_, "SELECT entity || '/' || action, payload FROM outbox ORDER BY id");
        while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), Json::parse(q.getColumn(1).getString()));
        return out;
    }
    void set_services(const char* json) { store::set_setting(*db_, "services", json); }

    store::DbPtr db_;
};

TEST_F(SettingsScreenTest, FourPaddedTabsSyncFirstAndBackToTheList) {
    SettingsScreen* s = screen();
    ASSERT_NE(s, nullptr);
    QTabWidget* t = s->tabs();
    ASSERT_EQ(t->count(), 4);
    EXPECT_EQ(t->tabText(0), "  Sync / Account  ");
    EXPECT_EQ(t->tabText(1), "  Business Info  ");
    EXPECT_EQ(t->tabText(2), "  Services  ");
    EXPECT_EQ(t->tabText(3), "  Printer  ");
    EXPECT_EQ(t->currentIndex(), 0);
    app().show_screen("settings");
    t->setCurrentIndex(2);
    app().show_screen("doc_list");
    app().show_screen("settings");
    EXPECT_EQ(t->currentIndex(), 2);  // showing again keeps the pages
    click(must_find<QPushButton>(s, "_settings_back"));
    EXPECT_EQ(app().current_screen(), "doc_list");
}

TEST_F(SettingsScreenTest, PrinterPageIsHostedAndBuildingItStoresTheSetting) {
    EXPECT_EQ(store::get_setting(*db_, "printer_setting", ""), "");
    SettingsScreen* s = screen();
    ASSERT_NE(s->printer_page(), nullptr);
    EXPECT_TRUE(s->tabs()->widget(3)->isAncestorOf(s->printer_page()));
    const Json rec = Json::parse(store::get_setting(*db_, "printer_setting", "{}"));
    EXPECT_EQ(rec["mode"], "pdf");
    EXPECT_EQ(rec["copies"], 1);
}

TEST_F(SettingsScreenTest, BusinessSaveTrimsFieldsAndFallsBackToTheCardFee) {
    store::set_setting(*db_, "business", R"({"name":"OLD","extra":"dropped","card_fee":3.5})");
    BusinessPage* b = screen()->business_page();
    EXPECT_EQ(b->field("name")->text(), "OLD");
    EXPECT_EQ(b->field("card_fee")->text(), "3.5");
    struct Case {
        const char* fee;
        double stored;
    };
    for (const Case c : {Case{"", 5.0}, Case{"abc", 5.0}, Case{" 2.75 ", 2.75}, Case{"0x10", 5.0}}) {
        set_text(b->field("name"), "  NEW SHOP ");
        set_text(b->field("card_fee"), c.fee);
        b->notice()->setPlainText("  \n");
        dialogs().clear();
        click(must_find<QPushButton>(b, "_biz_save"));
        ASSERT_EQ(dialogs().calls_of("info").size(), 1u) << c.fee;
        EXPECT_EQ(dialogs().calls_of("info")[0].text, "Business info saved.");
        const Json rec = Json::parse(store::get_setting(*db_, "business"));
        EXPECT_DOUBLE_EQ(rec["card_fee"].get<double>(), c.stored) << c.fee;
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
    std::ofstream(bad) << "not an image";
    BusinessPage* b = screen()->business_page();

    dialogs().queue_file(QString::fromStdString(good));
    b->browse_logo();
    EXPECT_EQ(b->field("logo_path")->text().toStdString(), good);
    dialogs().queue_file(QString::fromStdString(bad));
    b->browse_logo();
    EXPECT_EQ(b->field("logo_path")->text().toStdString(), good);
    ASSERT_EQ(dialogs().calls_of("warning").size(), 1u);
    dialogs().queue_file(QString());  // cancelled
    b->browse_logo();
    EXPECT_EQ(b->field("logo_path")->text().toStdString(), good);
    const auto files = dialogs().calls_of("open_file");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].title, "Select Logo");
    EXPECT_EQ(files[0].text, "Image Files (*.png *.jpg *.jpeg *.gif *.bmp);;All Files (*.*)");

    // Typed by hand: the stored logo stays.
    click(must_find<QPushButton>(b, "_biz_save"));
    set_text(b->field("logo_path"), QString::fromStdString(bad));
    click(must_find<QPushButton>(b, "_biz_save"));
    EXPECT_EQ(Json::parse(store::get_setting(*db_, "business"))["logo_path"], good);
    EXPECT_EQ(b->field("logo_path")->text().toStdString(), good);
}

TEST_F(SettingsScreenTest, FirstSaveOfTheDefaultsGivesEachAnIdAndQueuesThem) {
    ServicesPage* p = services();
    ASSERT_EQ(p->rows().size(), 3u);
    EXPECT_EQ(p->rows()[0].name->text(), "Smog Test");
    EXPECT_EQ(p->rows()[0].price->text(), "51.75");
    EXPECT_EQ(p->rows()[1].price->text(), "120.0");
    for (const auto& r : p->rows()) EXPECT_EQ(r.built.service_id, "");
    p->save_changes();
    ASSERT_EQ(dialogs().calls_of("info").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("info")[0].text, "Services saved and queued for sync.");
    const Json list = stored_services();
    ASSERT_EQ(list.size(), 3u);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    int i = 0;
    for (auto it = list.begin(); it != list.end(); ++it, ++i) {
        const std::string id = it.value()["service_id"];
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(ev[i].first, "service/upsert");
        EXPECT_EQ(ev[i].second["service_id"], id);
        EXPECT_EQ(ev[i].second["name"], it.key());
        EXPECT_EQ(ev[i].second["service_type"], "");
    }
    EXPECT_EQ(ev[0].second["default_price_cents"], 5175);
    EXPECT_EQ(ev[0].second["cert_fee_cents"], 825);
    EXPECT_EQ(p->rows()[0].built.service_id, list["Smog Test"]["service_id"]);  // rebuilt
}

TEST_F(SettingsScreenTest, AddedAmountsGoAsWholeCents) {
    struct Case {
        const char* price;
        const char* fee;
        long long price_cents, fee_cents;
    };
    const Case cases[] = {{"8.25", "0.5", 825, 50}, {"0.29", "", 29, 0}, {"abc", "1e1", 0, 1000}, {"", "x", 0, 0}};
    ServicesPage* p = services();
    for (const Case& c : cases) {
        db_->exec("DELETE FROM outbox");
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
    EXPECT_EQ(p->rows()[3].name->text(), "Brake Check");
    EXPECT_EQ(p->new_name()->text(), "");
}

TEST_F(SettingsScreenTest, AddingAnExistingNameReplacesItInPlaceWithANewId) {
    set_services(R"({"Smog Test":{"price":51.75,"cert_fee":8.25,"service_id":"old-id"},"Wash":{"price":5,"cert_fee":0}})");
    ServicesPage* p = services();
    set_text(p->new_name(), "Smog Test");
    set_text(p->new_price(), "60");
    p->add_service_clicked();
    const Json list = stored_services();
    EXPECT_EQ(list.begin().key(), "Smog Test");
    EXPECT_DOUBLE_EQ(list["Smog Test"]["price"].get<double>(), 60.0);
    EXPECT_DOUBLE_EQ(list["Smog Test"]["cert_fee"].get<double>(), 0.0);
    EXPECT_NE(list["Smog Test"]["service_id"], "old-id");
    set_text(p->new_name(), "   ");
    p->add_service_clicked();
    ASSERT_EQ(dialogs().calls_of("warning").size(), 1u);
    EXPECT_EQ(dialogs().calls_of("warning")[0].title, "Missing");
    EXPECT_EQ(dialogs().calls_of("warning")[0].text, "Enter a service name.");
}

TEST_F(SettingsScreenTest, DeleteAsksAndQueuesTheDeleteEvenWithoutAnId) {
    ServicesPage* p = services();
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
    EXPECT_EQ(ev[0].second["service_id"].get<std::string>().size(), 36u);
    const Json list = stored_services();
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
    EXPECT_EQ(list["Smog Check"]["service_id"], "id-1");
    EXPECT_EQ(list["Wash"]["service_id"], "id-2");
    EXPECT_DOUBLE_EQ(list["Wash"]["price"].get<double>(), 7.5);
    EXPECT_EQ(events().size(), 2u);
}

// Amounts are shown with a point whatever the numeric locale, so a save
// reads back what was shown instead of zero or the default fee.
TEST_F(SettingsScreenTest, AmountsShowAndReadBackWithAPointUnderADecimalComma) {
    set_services(R"({"Smog Test":{"price":51.75,"cert_fee":8.25,"service_id":"id-1"},"Retest":{"price":120,"cert_fee":0,"service_id":"id-2"}})");
    store::set_setting(*db_, "business", R"({"name":"SHOP","card_fee":3.5})");
    CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma could be set";
    ServicesPage* p = services();
    BusinessPage* b = screen()->business_page();
    ASSERT_EQ(p->rows().size(), 2u);
    EXPECT_EQ(p->rows()[0].price->text(), "51.75");
    EXPECT_EQ(p->rows()[0].fee->text(), "8.25");
    EXPECT_EQ(p->rows()[1].price->text(), "120.0");
    EXPECT_EQ(b->field("card_fee")->text(), "3.5");
    p->save_changes();
    click(must_find<QPushButton>(b, "_biz_save"));
    const Json list = stored_services();
    EXPECT_DOUBLE_EQ(list["Smog Test"]["price"].get<double>(), 51.75);
    EXPECT_DOUBLE_EQ(list["Smog Test"]["cert_fee"].get<double>(), 8.25);
    EXPECT_DOUBLE_EQ(list["Retest"]["price"].get<double>(), 120.0);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].second["default_price_cents"], 5175);
    EXPECT_EQ(ev[0].second["cert_fee_cents"], 825);
    EXPECT_DOUBLE_EQ(Json::parse(store::get_setting(*db_, "business"))["card_fee"].get<double>(), 3.5);
}

TEST_F(SettingsScreenTest, SaveKeepsAServicePulledAfterTheGridWasBuilt) {
    set_services(R"({"Smog Test":{"price":51.75,"cert_fee":8.25,"service_id":"id-1"}})");
    ServicesPage* p = services();
    // Meanwhile a pull adds one service and renames the shown one.
    set_services(R"({"Smog Check":{"price":51.75,"cert_fee":8.25,"service_id":"id-1"},"Tire Check":{"price":9,"cert_fee":0,"service_id":"id-9"}})");
    p->save_changes();
    const Json list = stored_services();
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list.begin().key(), "Smog Test");  // the shown row is what the user saved
    EXPECT_EQ(list["Tire Check"]["service_id"], "id-9");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);  // the pulled one came from the service: not sent back
    EXPECT_TRUE(dialogs().calls_of("info")[0].text.contains("Tire Check"));
    EXPECT_EQ(p->rows().size(), 2u);
}

}  // namespace
}  // namespace velmora::backoffice
