// Generating an invoice PDF against rendering its page with MuPDF at zoom 1.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <filesystem>
#include <random>
#include <vector>

#include "output/invoice_pdf.h"
#include "output/mupdf_doc.h"
#include "store/db.h"

namespace {

namespace fs = std::filesystem;
using velmora::output::generate_invoice_pdf;
using velmora::output::MuPdfDocument;

// Measures PDF generation per page against opening and rendering one page. A shared Fixture holds
// a temporary database with a 5-line and a 300-line invoice, which generate() and
// render_first_page() turn into files in its directory. MedianReporter picks the medians and page
// counts out of the results as they are printed, and main() uses them for the ratios once all
// benchmarks have run.
struct Fixture {
    fs::path dir;
    velmora::store::DbPtr db;
    std::string five_id, long_id;

    Fixture() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("velmora-bench-output-" + std::to_string(rd()));
        // The directory must exist before the database is opened in it, and the schema must be in
        // place before add() inserts.
        fs::create_directories(dir);
        db = velmora::store::get_db(dir / "local.db");
        velmora::store::init_db(*db);
        velmora::store::migrate_db(*db);
        five_id = add(5);
        long_id = add(300);
    }
    ~Fixture() {
        // Release the database before deleting the directory that holds it.
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Inserts one invoice with the given number of lines and returns its new id. The lines differ
    // only in plate: P0, P1 and so on. Preparing the line statement each time costs nothing in the
    // figures, as this runs before any timed loop.
    std::string add(int lines) {
        const std::string id = velmora::store::new_uuid();
        SQLite::Statement q(*db,
                            "INSERT INTO invoices (invoice_id, invoice_number, first_name, last_name, invoice_date, "
                            "vin, plate, year, make, model, payment_method, created_at, updated_at) VALUES "
                            "(?, 1042, 'ANA', 'RUIZ', '2025-03-14', '1HGCM82633A004352', '7ABC123', '2015', 'HONDA', "
                            "'ACCORD', 'VISA', '', '')");
        q.bind(1, id);
        q.exec();
        for (int i = 0; i < lines; ++i) {
            SQLite::Statement l(*db,
                                "INSERT INTO invoice_lines (invoice_id, service, plate, odometer, result, cert, price) "
                                "VALUES (?, 'Smog Test', ?, '120500', 'PASS', 'AB12345', 60.0)");
            l.bind(1, id);
            std::string plate("P");
            plate.append(std::to_string(i));
            l.bind(2, plate);
            l.exec();
        }
        return id;
    }
};

// Keeps the [PDF] console lines out of the figures.
struct QuietStdout {
    std::ostringstream sink;
    // sink must be declared before old: members are initialised in that order, and this one
    // already uses sink's buffer.
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    // Runs before sink is destroyed, so std::cout never points at a dead buffer.
    ~QuietStdout() { std::cout.rdbuf(old); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void generate(benchmark::State& state, const std::string& id, const char* name) {
    auto& f = fixture();
    const std::string out = (f.dir / name).string();
    {
        QuietStdout quiet;
        for (auto _ : state) {
            benchmark::DoNotOptimize(generate_invoice_pdf(id, *f.db, out));
            // Empties the captured text so it doesn't pile up over the iterations.
            quiet.sink.str({});
        }
    }
    // Opens the last file written, outside the timed loop, just to count its pages. MedianReporter
    // looks the counter up by the name "pages".
    MuPdfDocument doc(out);
    state.counters["pages"] = doc.page_count();
}

void render_first_page(benchmark::State& state, const std::string& id, const char* name) {
    auto& f = fixture();
    const std::string out = (f.dir / name).string();
    {
        QuietStdout quiet;
        // The file is made once, untimed; the loop measures only reading it.
        generate_invoice_pdf(id, *f.db, out);
    }
    for (auto _ : state) {
        MuPdfDocument doc(out);  // as the viewer does: open, render, close
        auto page = doc.render(0, 1.0);
        benchmark::DoNotOptimize(page->image().constBits());
    }
}

// Each benchmark writes its own file name, so generating and rendering runs don't overwrite each
// other's output.
void BM_Generate_FiveLines(benchmark::State& s) { generate(s, fixture().five_id, "five.pdf"); }
void BM_Render_FiveLines_Zoom1(benchmark::State& s) { render_first_page(s, fixture().five_id, "five_r.pdf"); }
void BM_Generate_300Lines(benchmark::State& s) { generate(s, fixture().long_id, "long.pdf"); }
void BM_Render_300Lines_FirstPage_Zoom1(benchmark::State& s) { render_first_page(s, fixture().long_id, "long_r.pdf"); }

// Repetitions produce the median that MedianReporter needs, and the millisecond unit is what its
// figures and the printed labels assume.
BENCHMARK(BM_Generate_FiveLines)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Render_FiveLines_Zoom1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Generate_300Lines)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Render_300Lines_FirstPage_Zoom1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

// Console output as usual, plus the medians kept for the ratios.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> median_ms;
    std::map<std::string, double> pages;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.aggregate_name == "median") {
                // Keyed by the bare function name, without suffixes such as the repetition count,
                // so main() can look it up by the registered name. The time comes in the
                // benchmark's own unit.
                median_ms[r.run_name.function_name] = r.GetAdjustedRealTime();
                auto it = r.counters.find("pages");
                if (it != r.counters.end()) pages[r.run_name.function_name] = it->second;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& m = reporter.median_ms;
    // Divides the generating time by `per` pages: 12 ms over 10 pages against a 4 ms render gives
    // 1.2 / 4 = 0.30. Prints nothing if either median is absent, as when a filter left that
    // benchmark out.
    auto ratio = [&](const char* gen, const char* render, double per) {
        if (!m.count(gen) || !m.count(render)) return;
        const double g = m[gen] / per;
        std::printf("%-34s generate %.3f ms/page, render %.3f ms/page: ratio %.2f (goal <= 0.50)\n", gen, g,
                    m[render], g / m[render]);
    };
    std::printf("\nMedians (ms):\n");
    for (const auto& [name, ms] : m) std::printf("  %-36s %.3f\n", name.c_str(), ms);
    // The five-line invoice is counted as one page.
    ratio("BM_Generate_FiveLines", "BM_Render_FiveLines_Zoom1", 1.0);
    // Falls back to 1 if the long benchmark didn't run; ratio() then skips the line anyway.
    const double long_pages = reporter.pages.count("BM_Generate_300Lines") ? reporter.pages["BM_Generate_300Lines"] : 1.0;
    ratio("BM_Generate_300Lines", "BM_Render_300Lines_FirstPage_Zoom1", long_pages);
    benchmark::Shutdown();
    return 0;
}
