// What a shop's own data can hold at its worst: notes of a megabyte, names
// with characters from every Unicode plane, logo files that are cut short or
// lie about their type. Each is stored, listed and printed without a crash.
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <fstream>
#include <random>

#include "backoffice/doc_list_data.h"
#include "documents/doc_store.h"
#include "output/invoice_pdf.h"
#include "output/mupdf_doc.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/temp_env.h"  // tests/store

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// One character of each plane in use (0, 1, 2, 3, 14, 15, 16), right-to-left
// text and a combining mark.
const std::string kEveryPlane =
    "\xD0\x96\xE4\xB8\xAD\xF0\x9F\x98\x80\xF0\xA0\x80\x80\xF0\xB0\x80\x80\xF3\xA0\x81\x81"
    "\xF3\xB0\x80\x80\xF4\x80\x80\x80\xD7\xA9" "E\xCC\x81";

// Stores extreme but possible data through the normal save path, then reads it back through the
// document loader, the list and the PDF printer. Each test works on its own database file in a
// temporary folder; save writes a document whose names carry the awkward characters, and pages_of
// prints it and opens the result again to count its pages. The page count thus proves that the
// output is a readable PDF, not just that printing returned.
class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        db = store::get_db(env.root() / "local.db");
        store::init_db(*db);
        store::migrate_db(*db);
    }
    std::string save(const std::string& first, const std::string& notes) {
        documents::FormRecord f;
        f.first = first;
        f.last = "ROE" + kEveryPlane;
        f.company = kEveryPlane + " FLEET";
        f.date = "2026-12-20";
        f.pay = "CASH";
        f.notes = notes;
        documents::LineRecord l;
        l.service = "Smog Test";
        l.price = 40;
        l.plate = "7ABC123";
        std::vector<documents::LineRecord> lines{l};
        return documents::save_document(*db, f, lines, false, "").invoice_id;
    }
    // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    // Printing the same document again writes to the same path.
    int pages_of(const std::string& id) {
        const std::string out = (env.root() / (id + ".pdf")).string();
        EXPECT_TRUE(output::generate_invoice_pdf(id, *db, out));
        return output::MuPdfDocument(out).page_count();
    }

    // Declared before db, so it is destroyed after it: the connection closes before the temporary
    // environment goes away.
    test_support::TempEnv env;
    store::DbPtr db;
};

}  // namespace

TEST_F(HostileInput, MegabyteNotesAndEveryPlaneAreStoredListedAndPrinted) {
    std::string notes;
    // The fixed seed repeats the same number sequence in each run. About one word in nine ends its
    // line.
    std::mt19937 rng(7);
    while (notes.size() < 900 * 1024) notes += "word" + std::to_string(rng() % 1000) + (rng() % 9 ? " " : "\n");
    notes += std::string(100 * 1024, 'X');  // one word longer than any row
    notes += kEveryPlane;
    const std::string id = save("JANE" + kEveryPlane, notes);

    auto doc = documents::load_document(*db, id);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc).row["notes"].get<std::string>(), notes);

    auto rows = backoffice::load_doc_list(*db, backoffice::DocFilter::All, "2026-12-20");
    ASSERT_EQ(rows.size(), 1u);
    // The person's name and the company both contain the text, so the cell must hold it uncut
    // whichever of them it shows.
    EXPECT_NE(rows[0].cells[backoffice::ColCustomer].find(kEveryPlane), std::string::npos)
        << rows[0].cells[backoffice::ColCustomer];

    // About 11,000 wrapped rows of notes.
    EXPECT_GT(pages_of(id), 100);
}

TEST_F(HostileInput, LogoFilesThatAreCutShortOrLieLeaveTheLogoOut) {
    const fs::path good = env.root() / "good.png";
    QImage img(64, 32, QImage::Format_RGB32);
    img.fill(Qt::red);
    ASSERT_TRUE(img.save(QString::fromStdString(good.string()), "PNG"));
    std::ifstream in(good, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const std::string id = save("JANE", "");
    struct Case {
        const char* name;
        std::string content;
    };
    // The explicit length 11 in the last case keeps the zero bytes; without it the string would
    // end at the first one, after four bytes.
    const Case cases[] = {
        {"cut.png", png.substr(0, png.size() / 2)},
        {"header-only.png", png.substr(0, 8)},
        {"empty.png", ""},
        {"text.png", "this is not an image"},
        {"jpeg-named.png", "\xFF\xD8\xFF\xE0 not really a jpeg"},
        {"png-named.jpg", png},
        {"cut.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10" "JFIF\x00", 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = env.root() / c.name;
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the printer looks for them.
        std::ofstream(p, std::ios::binary) << c.content;
        // Reads the settings, changes one key and writes them back, so the other business details
        // stay as they were.
        store::Json biz = store::get_business_settings(*db);
        biz["logo_path"] = p.string();
        store::set_business_settings(*db, biz);
        // A logo that cannot be used must cost neither the printout nor a second page.
        EXPECT_EQ(pages_of(id), 1);
    }
    // A folder and a missing file as the logo.
    for (const fs::path& p : {env.root(), env.root() / "missing.png"}) {
        store::Json biz = store::get_business_settings(*db);
        biz["logo_path"] = p.string();
        store::set_business_settings(*db, biz);
        EXPECT_EQ(pages_of(id), 1) << p;
    }
}
