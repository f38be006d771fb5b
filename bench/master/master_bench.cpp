// The dashboard with 10,000 companies on the stand-in service.
//
// Pair to compare (medians):
//   BM_MasterDashboard  vs  BM_MasterDashboard_Baseline_PlainFetch   (goal <= 2x)
// The dashboard: the companies request read into company objects, the
// revenue request, the table rows and cards, the model and a painted view.
// The baseline: the companies request alone, its body received unread.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableView>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "cloud/test_server.h"
#include "master/master_data.h"
#include "master/master_model.h"
#include "sync/client.h"
#include "sync/http.h"
#include "sync/master_client.h"

namespace {

using namespace velmora;

struct Fixture {
    cloud::TestServer server;
    int companies = 0;
};

// One service per size for the whole process.
Fixture& fixture(int n) {
    static std::map<int, std::unique_ptr<Fixture>> made;
    auto& f = made[n];
    if (!f) {
        f = std::make_unique<Fixture>();
        f->server.set_pbkdf2_iterations(1);  // account set-up, not what is measured
        f->server.start();
        for (int i = 0; i < n; ++i) {
            const std::string user = "shop" + std::to_string(i);
            f->server.create_company(user, "secret-" + std::to_string(i),
                                     "Smog Shop " + std::to_string(i));
        }
        // Some activity, so rows differ: a few shops suspended.
        sync::MasterClient admin({f->server.base_url(), "", ""});
        const sync::MasterCredentials m{f->server.master_user(), f->server.master_password()};
        for (int i = 0; i < n; i += 97) admin.master_set_suspended(m, "shop" + std::to_string(i), true);
        f->companies = n;
    }
    return *f;
}

void BM_MasterDashboard_Baseline_PlainFetch(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    sync::HttpRequest req;
    req.url = f.server.base_url() + "/v1/master/companies";
    req.headers = {{"x-username", f.server.master_user()}, {"x-password", f.server.master_password()}};
    req.timeout_ms = 60000;
    for (auto _ : state) {
        sync::HttpResponse r = sync::http_send(req);
        if (r.status != 200) state.SkipWithError("companies request failed");
        benchmark::DoNotOptimize(r.body.data());
    }
}

void BM_MasterDashboard(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    sync::MasterClient client({f.server.base_url(), "", ""});
    const sync::MasterCredentials m{f.server.master_user(), f.server.master_password()};
    master::MasterTableModel model({master::kCompanyColumns.begin(), master::kCompanyColumns.end()});
    QTableView view;
    view.setModel(&model);
    view.resize(900, 600);
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        sync::CompaniesResult c = client.master_companies(m, "");
        sync::RevenueResult rev = client.master_revenue(m);
        if (!c.ok || !rev.ok || static_cast<int>(c.companies.size()) < f.companies)
            state.SkipWithError("dashboard fetch failed");
        const auto cards = master::summary_cards(c.stats, rev);
        benchmark::DoNotOptimize(cards.data());
        model.set_rows(master::company_rows(c.companies, now));
        benchmark::DoNotOptimize(view.grab());
    }
}

BENCHMARK(BM_MasterDashboard_Baseline_PlainFetch)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MasterDashboard)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
