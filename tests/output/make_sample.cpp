// Writes a sample invoice PDF (for docs/invoice-sample.png):
//   output_make_sample OUT.pdf
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <iostream>
#include <random>

#include "output/invoice_pdf.h"
#include "store/db.h"
#include "store/records.h"
#include "store/settings.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 2) {
        std::cerr << "usage: output_make_sample OUT.pdf\n";
        return 2;
    }
    std::random_device rd;
    // The random number keeps two runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("velmora-sample-" + std::to_string(rd()));
    fs::create_directories(dir);
    int rc = 0;
    {
        // The handle lives in this block only, so the database is released before its folder is
        // deleted below.
        auto db = velmora::store::get_db(dir / "local.db");
        velmora::store::init_db(*db);
        velmora::store::migrate_db(*db);
        // Reads the settings, changes one and writes them all back, so the other defaults stay on
        // the sample.
        auto biz = velmora::store::get_business_settings(*db);
        biz["ard"] = "AB1234";
        velmora::store::set_business_settings(*db, biz);
        velmora::store::CustomerFields c;
        c.first_name = "ANA";
        c.last_name = "RUIZ";
        c.address = "12 OAK ST";
        c.city = "VENTURA";
        c.state = "CA";
        c.zip = "93001";
        c.phone = "(805) 555-1212";
        const std::string cid = velmora::store::upsert_customer(*db, c);
        const std::string id = velmora::store::new_uuid();
        // Inserted directly, which lets the sample have a fixed number and date. The customer's
        // name is written into the invoice row as well as linked by id. The 6500 cents match the
        // two lines below, 60.0 + 5.0.
        SQLite::Statement q(*db,
                            "INSERT INTO invoices (invoice_id, invoice_number, customer_id, first_name, last_name, "
                            "invoice_date, vin, plate, year, make, model, amount_cents, payment_method, notes, status, "
                            "created_at, updated_at) VALUES (?, 1042, ?, 'ANA', 'RUIZ', '2025-03-14', "
                            "'1HGCM82633A004352', '7ABC123', '2015', 'HONDA', 'ACCORD', 6500, 'VISA', "
                            "'Customer asked for a copy of the previous certificate. Check engine light was off at "
                            "arrival and stayed off during the whole test drive.', 'PAID', '', '')");
        q.bind(1, id);
        q.bind(2, cid);
        q.exec();
        // Column order: service, odometer, result, certificate, price, discount.
        const char* lines[][6] = {{"Smog Test", "120500", "PASS", "AB12345", "60.0", "0"},
                                  {"Credit Card Fee", "", "", "", "5.0", "0"}};
        for (const auto& l : lines) {
            SQLite::Statement li(*db,
                                 "INSERT INTO invoice_lines (invoice_id, service, odometer, result, cert, price, "
                                 "discount) VALUES (?, ?, ?, ?, ?, ?, ?)");
            li.bind(1, id);
            // Parameter 1 is the invoice id, so the four texts go to 2..5. Price and discount
            // follow as numbers in 6 and 7.
            for (int i = 0; i < 4; ++i) li.bind(i + 2, l[i]);
            li.bind(6, std::stod(l[4]));
            li.bind(7, std::stod(l[5]));
            li.exec();
        }
        rc = velmora::output::generate_invoice_pdf(id, *db, argv[1]) ? 0 : 1;
    }
    // With an error code the removal does not throw, and a leftover folder does not change the
    // exit code.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
