// Three desktops of one shop, each with its own data folder, device id,
// engine and database, work through a seeded random sequence of operations
// while a fault proxy drops, half-answers and delays their calls and restarts
// the service. With the faults off and a few passes later, every desktop holds
// what the test's own model predicts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "cloud/test_server.h"
#include "entry/doc_store.h"
#include "fault_proxy.h"
#include "store/db.h"
#include "store/sync_queue.h"
#include "store/temp_env.h"  // tests/store
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/tasks.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

struct ModelLine {
    std::string service;
    long long cents = 0;
    bool operator<(const ModelLine& o) const {
        return std::tie(service, cents) < std::tie(o.service, o.cents);
    }
    bool operator==(const ModelLine& o) const = default;
};

struct ModelDoc {
    int origin = 0;
    bool estimate = true;
    std::vector<entry::LineRecord> lines;  // as the form holds them (with their ids)
    entry::FormRecord form;
    // Every line ever saved, by its item id, as last saved. There is no
    // event that removes an item, so a line taken off on the desktop that
    // made the document stays on the others.
    std::map<std::string, ModelLine> ever;

    void saved() {
        for (const auto& l : lines) ever[l.remote_item_id] = {l.service, std::llround(l.price * 100)};
    }
};

struct Desktop {
    Desktop(const fs::path& dir, std::string dev, const std::string& base, sync::Credentials c)
        : device(std::move(dev)), creds(std::move(c)) {
        fs::create_directories(dir);
        db_path = dir / "local.db";
        store::init_db(db_path);
        store::migrate_db(db_path);
        db = store::get_db(db_path);
        sync::EngineConfig cfg;
        cfg.db_path = db_path;
        cfg.api.api_base = base;
        cfg.device_id = [d = device](store::Db&) { return d; };
        cfg.credentials = &creds;
        cfg.apply_chunk = 7;
        engine = std::make_unique<sync::SyncEngine>(cfg);
        // 15 s becomes 600 ms, so a delayed answer comes after the time-out.
        engine->client().set_timeout_scale(0.04);
    }
    std::string device;
    sync::StaticCredentials creds;
    fs::path db_path;
    store::DbPtr db;  // the interface thread's connection
    std::unique_ptr<sync::SyncEngine> engine;
};

const char* const kServices[] = {"Smog Test", "Truck Check", "Clean Truck OBDII", "Retest"};
const char* const kPeople[][2] = {{"ANN", "LEE"}, {"BOB", "RAY"}, {"CY", "DOE"}, {"DEE", "FOX"}};

class Convergence {
  public:
    Convergence(unsigned seed, int operations) : seed_(seed), ops_(operations), rng_(seed) {}

    void run() {
        sync::set_log_stdout(false);
        server_.start();
        server_.create_company("shop", "pw-123456", "Shop One");
        sync::StaticCredentials probe;
        sync::ApiClient client({server_.base_url(), "", ""}, probe);
        auto login = client.api_login("shop", "pw-123456");
        ASSERT_TRUE(login.ok) << login.error;
        sync::Credentials c{login.token, login.company_id, login.company_name, "shop", "pw-123456"};
        creds_ = c;
        proxy_ = std::make_unique<convergence::FaultProxy>(
            server_.port(),
            [this] {
                server_.stop();
                server_.start();
                return server_.port();
            },
            seed_ ^ 0x5eedu, std::chrono::milliseconds(900));
        for (int i = 0; i < 3; ++i)
            desks_.push_back(std::make_unique<Desktop>(env_.root() / ("desk" + std::to_string(i)),
                                                       "DESKTOP-" + std::to_string(1001 + i),
                                                       proxy_->base(), c));
        proxy_->set_faults(env_faults());
        for (int op = 0; op < ops_; ++op) step();
        proxy_->set_faults(false);
        for (std::size_t d = 0; d < desks_.size(); ++d) desks_[d]->creds.set(creds_);
        for (int round = 0; round < 4; ++round)
            for (auto& d : desks_) pass(*d, true);
        check();
        std::printf("[convergence] seed %u: %d operations, %ld requests, %ld faults (%ld dropped, "
                    "%ld answered then dropped, %ld delayed, %ld service restarts), %zu documents\n",
                    seed_, ops_, proxy_->counts().requests.load(), proxy_->counts().faults(),
                    proxy_->counts().dropped.load(), proxy_->counts().answered_then_dropped.load(),
                    proxy_->counts().delayed.load(), proxy_->counts().restarts.load(), alive());
    }

  private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::vector<entry::LineRecord> random_lines() {
        std::vector<entry::LineRecord> out;
        const int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) {
            entry::LineRecord l;
            l.service = kServices[pick(4)];
            l.price = 10 + pick(9000) / 100.0;
            l.result = "Pass";
            l.plate = "7ABC" + std::to_string(100 + pick(900));
            out.push_back(l);
        }
        return out;
    }

    entry::FormRecord random_form() {
        entry::FormRecord f;
        const auto& p = kPeople[pick(4)];
        f.first = p[0];
        f.last = p[1];
        f.date = "2026-12-" + std::to_string(10 + pick(18));
        const int pay = pick(3);
        f.pay = pay == 0 ? "CASH" : pay == 1 ? "CARD" : "CHARGE";
        // Fleet customers run a tab; their charges stay on this computer.
        if (pay == 2) f.company = pick(2) ? "ACME FLEET" : "BETA TRUCKS";
        return f;
    }

    // The desktop's own documents still present in the model.
    std::vector<std::string> own(int d) {
        std::vector<std::string> out;
        for (const auto& [id, m] : model_)
            if (m.origin == d) out.push_back(id);
        return out;
    }

    void pass(Desktop& d, bool repair) {
        d.engine->_flush();
        d.engine->_pull();
        if (repair) sync::_repair_pending_invoice_numbers(*d.engine);
    }

    void step() {
        const int d = pick(3);
        Desktop& desk = *desks_[d];
        const int r = pick(100);
        if (r < 25) {  // a new estimate or invoice
            ModelDoc m;
            m.origin = d;
            m.estimate = pick(2);
            m.form = random_form();
            m.lines = random_lines();
            auto res = entry::save_document(*desk.db, m.form, m.lines, m.estimate, "");
            m.saved();
            model_[res.invoice_id] = m;
        } else if (r < 40) {  // edit one of its own: a price, a line more or less
            auto mine = own(d);
            if (mine.empty()) return;
            ModelDoc& m = model_[mine[pick(static_cast<int>(mine.size()))]];
            auto lines = m.lines;
            const int how = pick(3);
            if (how == 0) lines[pick(static_cast<int>(lines.size()))].price += 1;
            if (how == 1) lines.push_back(random_lines()[0]);
            if (how == 2 && lines.size() > 1) lines.erase(lines.begin());
            const std::string id = mine_id(m);
            entry::save_document(*desk.db, m.form, lines, m.estimate, id);
            m.lines = lines;
            m.saved();
        } else if (r < 48) {  // issue an estimate
            for (auto& id : own(d)) {
                ModelDoc& m = model_[id];
                if (!m.estimate) continue;
                entry::save_document(*desk.db, m.form, m.lines, false, id);
                m.estimate = false;
                break;
            }
        } else if (r < 54) {  // delete one of its own, as the screens do
            auto mine = own(d);
            if (mine.empty()) return;
            const std::string id = mine[pick(static_cast<int>(mine.size()))];
            const sync::CallResult res = desk.engine->client().api_delete_invoice(id);
            store::WriteGroup g(*desk.db);
            entry::delete_document_rows(*desk.db, id);
            if (!res.ok && res.status != 404)
                store::add_pending_delete(*desk.db, store::kDeleteInvoice, id, res.error);
            g.commit();
            model_.erase(id);
            deleted_.insert(id);
        } else if (r < 58) {  // pull everything again
            desk.engine->force_pull_from_zero();
        } else if (r < 61) {  // sign out, or back in: calls fail meanwhile
            signed_out_[d] = !signed_out_[d];
            desk.creds.set(signed_out_[d] ? sync::Credentials{} : creds_);
        } else {
            pass(desk, pick(4) == 0);
        }
    }

    std::string mine_id(const ModelDoc& m) {
        for (const auto& [id, x] : model_)
            if (&x == &m) return id;
        return "";
    }

    std::size_t alive() const { return model_.size(); }

    static std::multiset<ModelLine> expected_lines(const ModelDoc& m, bool on_origin) {
        std::multiset<ModelLine> out;
        if (on_origin) {
            for (const auto& l : m.lines) out.insert({l.service, std::llround(l.price * 100)});
        } else {
            for (const auto& [id, l] : m.ever) out.insert(l);
        }
        return out;
    }

    void check() {
        SCOPED_TRACE("seed " + std::to_string(seed_) + " (VELMORA_CONVERGENCE_SEED replays it)");
        std::map<std::string, long long> numbers;  // document -> number, across desktops
        for (std::size_t d = 0; d < desks_.size(); ++d) {
            SCOPED_TRACE(desks_[d]->device);
            store::Db& db = *desks_[d]->db;
            std::set<std::string> held;
            SQLite::Statement q(db, "SELECT invoice_id, invoice_number, is_estimate FROM invoices");
            while (q.executeStep()) {
                const std::string id = q.getColumn(0).getString();
                held.insert(id);
                auto it = model_.find(id);
                if (it == model_.end()) {
                    ADD_FAILURE() << "document " << id << " is held but was "
                                  << (deleted_.count(id) ? "deleted" : "never made");
                    continue;
                }
                const long long num = q.getColumn(1).getInt64();
                EXPECT_EQ(q.getColumn(2).getInt() != 0, it->second.estimate) << id;
                if (!it->second.estimate) {
                    EXPECT_GT(num, 0) << "issued invoice " << id << " has no number";
                }
                auto [n, fresh] = numbers.emplace(id, num);
                if (!fresh && num != 0) {
                    EXPECT_EQ(n->second, num) << "desktops disagree on " << id;
                }
                std::multiset<ModelLine> lines;
                SQLite::Statement l(db, "SELECT service, price FROM invoice_lines WHERE invoice_id = ?");
                l.bind(1, id);
                while (l.executeStep())
                    lines.insert({l.getColumn(0).getString(), std::llround(l.getColumn(1).getDouble() * 100)});
                EXPECT_EQ(show(lines), show(expected_lines(it->second, it->second.origin == static_cast<int>(d))))
                    << "lines of " << id << " (made on desktop " << it->second.origin << ")";
            }
            for (const auto& [id, m] : model_)
                EXPECT_TRUE(held.count(id)) << "document " << id << " of desktop " << m.origin << " missing";
            EXPECT_EQ(robust_count(db, "SELECT COUNT(*) FROM (SELECT remote_item_id FROM invoice_lines "
                                       "WHERE remote_item_id <> '' GROUP BY remote_item_id HAVING COUNT(*) > 1)"),
                      0);
            EXPECT_EQ(robust_count(db, "SELECT COUNT(*) FROM outbox"), 0) << "events left unsent";
            // The tab of each fleet: the desktop's own issued CHARGE invoices.
            std::map<std::string, long long> owed;
            for (const auto& [id, m] : model_) {
                if (m.origin != static_cast<int>(d) || m.estimate || m.form.pay != "CHARGE") continue;
                for (const auto& l : m.lines) owed[m.form.company] += std::llround(l.price * 100);
            }
            for (const char* fleet : {"ACME FLEET", "BETA TRUCKS"}) {
                SQLite::Statement a(db, "SELECT total_owed FROM accounts WHERE company_name = ?");
                a.bind(1, fleet);
                const long long held = a.executeStep() ? std::llround(a.getColumn(0).getDouble() * 100) : 0;
                EXPECT_EQ(held, owed[fleet]) << "balance of " << fleet;
            }
        }
        std::map<long long, std::string> owner;
        for (const auto& [id, n] : numbers) {
            if (n == 0) continue;
            auto [it, fresh] = owner.emplace(n, id);
            EXPECT_TRUE(fresh) << "number " << n << " on " << it->second << " and " << id;
        }
    }

    static std::string show(const std::multiset<ModelLine>& lines) {
        std::string out;
        for (const auto& l : lines) out += l.service + " " + std::to_string(l.cents) + "; ";
        return out;
    }

    static bool env_faults() {
        const char* v = std::getenv("VELMORA_CONVERGENCE_FAULTS");
        return !(v && std::string(v) == "0");
    }

    static long long robust_count(store::Db& db, const std::string& sql) {
        SQLite::Statement q(db, sql);
        return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    }

    unsigned seed_;
    int ops_;
    std::mt19937 rng_;
    test_support::TempEnv env_;
    cloud::TestServer server_;
    std::unique_ptr<convergence::FaultProxy> proxy_;
    std::vector<std::unique_ptr<Desktop>> desks_;
    std::map<std::string, ModelDoc> model_;
    std::set<std::string> deleted_;
    sync::Credentials creds_;
    bool signed_out_[3] = {false, false, false};
};

unsigned env_number(const char* name, unsigned def) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : def;
}

}  // namespace

class ConvergenceSeeds : public ::testing::TestWithParam<unsigned> {};

TEST_P(ConvergenceSeeds, EveryDesktopEndsAsTheModelPredicts) {
    const unsigned seed = env_number("VELMORA_CONVERGENCE_SEED", GetParam());
    Convergence(seed, static_cast<int>(env_number("VELMORA_CONVERGENCE_OPS", 1000))).run();
}

INSTANTIATE_TEST_SUITE_P(Fixed, ConvergenceSeeds, ::testing::Values(11u, 2026u, 90210u));

// scripts/soak: new seeds until VELMORA_SOAK_SECONDS have passed.
TEST(ConvergenceSoak, NewSeedsForABoundedTime) {
    const unsigned seconds = env_number("VELMORA_SOAK_SECONDS", 0);
    if (seconds == 0) GTEST_SKIP() << "set VELMORA_SOAK_SECONDS (scripts/soak)";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int runs = 0;
    while (std::chrono::steady_clock::now() < end && !::testing::Test::HasFailure()) {
        Convergence(std::random_device{}(), static_cast<int>(env_number("VELMORA_CONVERGENCE_OPS", 1000)))
            .run();
        ++runs;
    }
    std::printf("[soak] %d seeds run\n", runs);
}
