/*
 * Checks that settings readers answer with usable values whatever text is stored. The record tests
 * write raw text with set_setting and read it back through the typed getters, which fill gaps from
 * the defaults and drop unusable text whole. The deployment tests write a deployment.json and load
 * it, with environment variables taking precedence over the file and the file over built-in
 * values. Both kinds run inside a temporary data folder with a newly migrated database, so nothing
 * carries over through the database from one test to the next.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths.h"
#include "store/settings.h"
#include "temp_env.h"

using namespace velmora;

namespace {

class SettingsRecords : public ::testing::Test {
protected:
    // By now env has been constructed, so the data folder is looked up with APPDATA and
    // LOCALAPPDATA already redirected. The folder has to exist before the database is created in
    // it, and the tables before a test reads settings.
    void SetUp() override {
        platform::ensure_data_dir();
        store::init_db();
        store::migrate_db();
        db = store::get_db();
    }
    // Declared before db on purpose of order: members are destroyed in reverse, so the connection
    // is released before TempEnv removes the folder.
    test_support::TempEnv env;
    store::DbPtr db;
};

}  // namespace

TEST_F(SettingsRecords, FreshDatabaseGivesDefaults) {
    auto b = store::get_business_settings(*db);
    EXPECT_EQ(b["name"], "VELMORA SMOG");
    EXPECT_DOUBLE_EQ(b["card_fee"].get<double>(), 5.0);
    std::string notice = b["invoice_notice"];
    EXPECT_EQ(notice.substr(0, notice.find('\n')), store::kNoticeFirstLine);
    // The first line ends in underscores, the notice as a whole must not: text has to follow the
    // signature line.
    EXPECT_TRUE(notice.ends_with("_") == false);
    EXPECT_EQ(std::string(store::kNoticeFirstLine).substr(std::string(store::kNoticeFirstLine).size() - 12),
              " ___________");

    auto s = store::get_services(*db);
    std::vector<std::string> names;
    for (auto& [k, v] : s.items()) names.push_back(k);
    // The names were collected in iteration order, so this compares the order of the price list as
    // well as its content.
    EXPECT_EQ(names, (std::vector<std::string>{"Smog Test", "Clean Truck OBDII", "Clean Truck Opacity"}));
    EXPECT_DOUBLE_EQ(s["Smog Test"]["price"].get<double>(), 51.75);
    EXPECT_DOUBLE_EQ(s["Smog Test"]["cert_fee"].get<double>(), 8.25);

    auto p = store::get_printer_setting(*db);
    EXPECT_EQ(p["mode"], "pdf");
    EXPECT_EQ(p["printer_name"], "");
    EXPECT_EQ(p["copies"], 1);
    EXPECT_EQ(p["auto_print"], false);
}

TEST_F(SettingsRecords, DefaultNoticeStructure) {
    std::string n = store::default_notice();
    size_t gap = n.find("\n\n");
    // Must stop the test here: npos + 2 would wrap round to 1, and the substr below would return
    // nearly the whole notice.
    ASSERT_NE(gap, std::string::npos);
    std::string second = n.substr(gap + 2);
    // Exactly one blank line is allowed, so the notice has two parts and the numbered clauses
    // belong to the second.
    EXPECT_EQ(second.find("\n\n"), std::string::npos);
    size_t count = 0;
    for (size_t at = n.find("{business_name}"); at != std::string::npos;
         at = n.find("{business_name}", at + 1))
        ++count;
    EXPECT_EQ(count, 3u);
    for (const char* clause : {"\n1- ", "\n2- ", "\n3- ", "\n4- "})
        EXPECT_NE(second.find(clause), std::string::npos) << clause;
}

TEST_F(SettingsRecords, PartialAndDamagedRecords) {
    store::set_setting(*db, "business", R"({"name":"JOE'S SMOG"})");
    auto b = store::get_business_settings(*db);
    EXPECT_EQ(b["name"], "JOE'S SMOG");
    EXPECT_DOUBLE_EQ(b["card_fee"].get<double>(), 5.0);
    // The address default comes from the deployment values, not from a constant, so the
    // expectation reads the same source.
    EXPECT_EQ(b["address_line1"], platform::deployment().business_address1);
    EXPECT_TRUE(b.contains("invoice_notice"));

    // The last two texts are valid JSON but not objects, so catching parse errors alone would not
    // be enough.
    for (const char* bad : {"", "{not json", "[1,2]", "\"text\""}) {
        store::set_setting(*db, "business", bad);
        EXPECT_EQ(store::get_business_settings(*db)["name"], "VELMORA SMOG") << bad;
    }

    // A record nested far too deep counts as damaged: the defaults.
    std::string deep;
    for (int i = 0; i < 60000; ++i) deep += R"({"name":)";
    // The closing braces match the opening ones, which leaves the depth as the only reason to
    // refuse this text.
    deep += "1" + std::string(60000, '}');
    for (const char* key : {"business", "services", "printer_setting"}) store::set_setting(*db, key, deep);
    EXPECT_EQ(store::get_business_settings(*db)["name"], "VELMORA SMOG");
    EXPECT_EQ(store::get_services(*db), store::default_services());
    EXPECT_EQ(store::get_printer_setting(*db), store::default_printer());

    store::set_setting(*db, "services", "{}");
    // An empty object is a valid price list with no services and must not be replaced by the
    // defaults.
    EXPECT_TRUE(store::get_services(*db).empty());
    // A record that is not a name-to-entry map is as unreadable as broken
    // text: every screen indexes the price list by service name.
    for (const char* bad : {"{oops", "[1,2,3]", "[]", "42", "\"Smog Test\"", "true"}) {
        store::set_setting(*db, "services", bad);
        EXPECT_EQ(store::get_services(*db), store::default_services()) << bad;
    }
    // Written order is kept, not sorted.
    store::set_setting(*db, "services", R"({"Zeta":{"price":1},"Alpha":{"price":2}})");
    EXPECT_EQ(store::get_services(*db).begin().key(), "Zeta");

    store::set_setting(*db, "printer_setting", R"({"copies":3,"tray":"B"})");
    auto p = store::get_printer_setting(*db);
    EXPECT_EQ(p["mode"], "pdf");
    EXPECT_EQ(p["printer_name"], "");
    EXPECT_EQ(p["copies"], 3);
    EXPECT_EQ(p["auto_print"], false);
    // A member the defaults do not know is carried through, while mode, printer_name and
    // auto_print are filled in around it.
    EXPECT_EQ(p["tray"], "B");
    store::set_setting(*db, "printer_setting", "garbage");
    EXPECT_EQ(store::get_printer_setting(*db)["copies"], 1);
}

TEST_F(SettingsRecords, DeploymentValuesFromFileThenEnvironment) {
    auto file = env.root() / "deployment.json";
    {
        // The enclosing block closes the stream, so the text is written out before load_deployment
        // opens the file.
        std::ofstream out(file);
        out << R"({"api_base":"https://cloud.example.test","business_phone":"111-222-3333"})";
    }
    ::unsetenv("VELMORA_API_BASE");
    ::setenv("VELMORA_BUSINESS_PHONE", "999-888-7777", 1);
    auto d = platform::load_deployment(file);
    EXPECT_EQ(d.api_base, "https://cloud.example.test");
    // Both sources give a phone number: 111-222-3333 in the file and 999-888-7777 in the
    // environment, and the environment wins.
    EXPECT_EQ(d.business_phone, "999-888-7777");
    EXPECT_EQ(d.vpic_api_base, "https://vpic.nhtsa.dot.gov");
    ::unsetenv("VELMORA_BUSINESS_PHONE");
    auto none = platform::load_deployment(env.root() / "missing.json");
    EXPECT_EQ(none.api_base, "http://127.0.0.1:8750");
    EXPECT_EQ(none.master_username, "");
}

TEST_F(SettingsRecords, UnreadableDeploymentFileLeavesTheDefaults) {
    ::unsetenv("VELMORA_API_BASE");
    ::unsetenv("VELMORA_MASTER_USERNAME");
    // The readable master_username comes first in these texts, so a loader that kept what it had
    // read before the bad part would return "boss".
    const std::string deep_key = R"({"master_username":"boss","api_base":)" +
                                 std::string(60000, '[') + "1" + std::string(60000, ']') + "}";
    const std::string deep_other = R"({"master_username":"boss","x":)" + std::string(65, '[') +
                                   std::string(65, ']') + "}";
    // With the outer object this is 61 levels and is accepted; the 65 brackets above make 66 and
    // are refused.
    const std::string within = R"({"master_username":"boss","x":)" + std::string(60, '[') +
                               std::string(60, ']') + "}";
    struct Case {
        const char* what;
        std::string text;
        const char* master;  // expected master_username
    } cases[] = {
        {"60,000 levels", deep_key, ""},
        {"one member too deep", deep_other, ""},
        {"deep but within the bound", within, "boss"},
        {"not JSON", "{\"master_username\":", ""},
        {"an array", R"(["master_username","boss"])", ""},
        {"a member of the wrong type", R"({"master_username":{"a":1}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = env.root() / "deployment.json";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << c.text;
        }
        const auto d = platform::load_deployment(file);
        EXPECT_EQ(d.master_username, c.master);
        // Holds for the accepted text too, because that one has no api_base member.
        EXPECT_EQ(d.api_base, "http://127.0.0.1:8750");
    }
}
