// Three desktops of one shop, each with its own data folder, device id,
// engine and database, work through a seeded random sequence of operations
// while a fault proxy drops, half-answers and delays their calls and restarts
// the service. With the faults off and a few passes later, every desktop holds
// what the test's own model predicts.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "backoffice/account_data.h"
#include "backoffice/customers_data.h"
#include "backoffice/settings_data.h"
#include "cloud/test_server.h"
#include "convergence_model.h"
#include "documents/doc_store.h"
#include "fault_proxy.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/sync_queue.h"
#include "store/temp_env.h"  // tests/store
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/tasks.h"

using namespace velmora;
using namespace velmora::convergence;
namespace fs = std::filesystem;

namespace {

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
// Each desktop alone serves, edits and deletes its own customer and keeps its
// own entries of the price list, whose values the model knows; the shared
// people, the shared prices and documents saved on two desktops are changed
// anywhere, and every desktop must end on the same value (see check()).
const char* const kOwnPeople[][2] = {{"GIL", "ALPHA"}, {"HAL", "BRAVO"}, {"IVY", "CHARLIE"}};
const char* const kOwnServices[][3] = {
    {"Brake Check 1", "Lamp Check 1", "Tire Check 1"},
    {"Brake Check 2", "Lamp Check 2", "Tire Check 2"},
    {"Brake Check 3", "Lamp Check 3", "Tire Check 3"}};
const char* const kCities[] = {"FRESNO", "MODESTO", "VISALIA", "MERCED"};
const char* const kFleets[] = {"ACME FLEET", "BETA TRUCKS"};

class Convergence {
  public:
    Convergence(unsigned seed, int operations) : seed_(seed), ops_(operations), rng_(seed) {}
    ~Convergence() { sync::set_log_sink(nullptr); }

    void run() {
        // VELMORA_CONVERGENCE_LOG=1 prints the sync log, each line with the
        // desktop whose operation wrote it.
        sync::set_log_stdout(false);
        if (std::getenv("VELMORA_CONVERGENCE_LOG"))
            sync::set_log_sink([this](const std::string& line) { std::printf("[D%d] %s\n", acting_ + 1, line.c_str()); });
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
        // A push sends one batch: a desktop signed out for long has many.
        for (int round = 0; round < 40; ++round) {
            bool queued = false;
            for (auto& d : desks_) {
                pass(*d, true);
                queued = queued || robust_count(*d->db, "SELECT COUNT(*) FROM outbox") > 0;
            }
            if (!queued && round >= 3) break;
        }
        for (auto& d : desks_) pass(*d, true);
        check();
        std::printf("[convergence] seed %u: %d operations, %ld requests, %ld faults (%ld dropped, "
                    "%ld answered then dropped, %ld delayed, %ld service restarts), %zu documents\n",
                    seed_, ops_, proxy_->counts().requests.load(), proxy_->counts().faults(),
                    proxy_->counts().dropped.load(), proxy_->counts().answered_then_dropped.load(),
                    proxy_->counts().delayed.load(), proxy_->counts().restarts.load(), alive());
        std::string kinds;
        for (const auto& [k, n] : done_) kinds += (kinds.empty() ? "" : ", ") + k + " " + std::to_string(n);
        std::printf("[convergence] seed %u operations done: %s\n", seed_, kinds.c_str());
    }

  private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::vector<documents::LineRecord> random_lines() {
        std::vector<documents::LineRecord> out;
        const int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) {
            documents::LineRecord l;
            l.service = kServices[pick(4)];
            l.price = 10 + pick(9000) / 100.0;
            l.result = "Pass";
            l.plate = "7ABC" + std::to_string(100 + pick(900));
            out.push_back(l);
        }
        return out;
    }

    documents::FormRecord random_form(int d) {
        documents::FormRecord f;
        const auto& p = pick(4) == 0 ? kOwnPeople[d] : kPeople[pick(4)];
        f.first = p[0];
        f.last = p[1];
        f.date = "2026-12-" + std::to_string(10 + pick(18));
        const int pay = pick(3);
        f.pay = pay == 0 ? "CASH" : pay == 1 ? "CARD" : "CHARGE";
        // Fleet customers run a tab: the shop's accounts follow their charges.
        if (pay == 2) f.company = kFleets[pick(2)];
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
        for (std::size_t i = 0; i < desks_.size(); ++i)
            if (desks_[i].get() == &d) acting_ = static_cast<int>(i);
        d.engine->_flush();
        d.engine->_pull();
        if (repair) sync::_repair_pending_invoice_numbers(*d.engine);
    }

    // A document saved on desktop `d` as the form does it; the model follows.
    void save(int d, ModelDoc& m, const std::string& id) {
        store::Db& db = *desks_[d]->db;
        auto res = documents::save_document(db, m.form, m.lines, m.estimate, id);
        m.customer_id = res.customer_id;
        if (m.form.first == kOwnPeople[d][0]) {
            auto it = own_customers_.find(res.customer_id);
            if (it == own_customers_.end()) {
                auto c = backoffice::load_customer(db, res.customer_id);
                if (c) own_customers_[res.customer_id] = {d, c->f};
            } else if (!m.form.company.empty()) {
                // The form's filled fields replace the stored ones; empty ones keep them.
                it->second.second.company_name = m.form.company;
            }
        }
        if (id.empty()) model_[res.invoice_id] = m;
    }

    // The desktop's own customers still in the model.
    std::vector<std::string> own_customers(int d) const {
        std::vector<std::string> out;
        for (const auto& [id, c] : own_customers_)
            if (c.first == d) out.push_back(id);
        return out;
    }

    // A price, a line more or less, as the form's edits do.
    void change_lines(std::vector<documents::LineRecord>& lines) {
        const int how = pick(3);
        if (how == 0) lines[pick(static_cast<int>(lines.size()))].price += 1;
        if (how == 1) lines.push_back(random_lines()[0]);
        if (how == 2 && lines.size() > 1) lines.erase(lines.begin());
    }

    // A document as desktop `d` holds it now, edited and saved there.
    bool edit_held(int d, const std::string& id, ModelDoc& m) {
        store::Db& db = *desks_[d]->db;
        auto held = documents::load_document(db, id);
        if (!held || held->lines.empty()) return false;
        std::vector<documents::LineRecord> lines = held->lines;
        change_lines(lines);
        const bool estimate = held->row.value("is_estimate", 0) != 0;
        documents::save_document(db, m.form, lines, estimate, id);
        return true;
    }

    void step() {
        const int d = pick(3);
        acting_ = d;
        Desktop& desk = *desks_[d];
        const int r = pick(100);
        if (r < 20) {  // a new estimate or invoice
            ModelDoc m;
            m.origin = d;
            m.estimate = pick(2);
            m.form = random_form(d);
            m.lines = random_lines();
            save(d, m, "");
            ++done_["new document"];
        } else if (r < 32) {  // edit one of its own: a price, a line more or less
            auto mine = own(d);
            if (mine.empty()) return;
            const std::string id = mine[pick(static_cast<int>(mine.size()))];
            ModelDoc& m = model_[id];
            if (m.contested) {
                if (edit_held(d, id, m)) ++done_["edit"];
                return;
            }
            change_lines(m.lines);
            save(d, m, id);
            ++done_["edit"];
        } else if (r < 38) {  // issue an estimate
            for (auto& id : own(d)) {
                ModelDoc& m = model_[id];
                if (!m.estimate || m.contested) continue;
                m.estimate = false;
                save(d, m, id);
                ++done_["issue"];
                break;
            }
        } else if (r < 43) {  // delete one of its own, as the screens do
            auto mine = own(d);
            if (mine.empty()) return;
            const std::string id = mine[pick(static_cast<int>(mine.size()))];
            // A save elsewhere pushed after the delete would store it again.
            if (model_[id].contested) return;
            const bool queued = sync::has_queued_document_events(*desk.db, id);
            documents::delete_document_here(*desk.db, id, desk.engine->client().api_delete_invoice(id), queued);
            model_.erase(id);
            deleted_.insert(id);
            ++done_["document delete"];
        } else if (r < 46) {  // pull everything again
            desk.engine->force_pull_from_zero();
            ++done_["pull from zero"];
        } else if (r < 48) {  // sign out, or back in: calls fail meanwhile
            signed_out_[d] = !signed_out_[d];
            desk.creds.set(signed_out_[d] ? sync::Credentials{} : creds_);
            ++done_["sign out/in"];
        } else if (r < 52) {  // the customers screen's edit of its own customer
            auto mine = own_customers(d);
            if (mine.empty()) return;
            const std::string id = mine[pick(static_cast<int>(mine.size()))];
            const store::CustomerFields& was = own_customers_[id].second;
            backoffice::CustomerEdit e{was.first_name, was.last_name, was.company_name,
                                       std::to_string(5590000000LL + pick(10000)),
                                       "c" + std::to_string(pick(100)) + "@example.com",
                                       std::to_string(1 + pick(999)) + " main st",
                                       kCities[pick(4)], "ca", "9" + std::to_string(3000 + pick(999))};
            const store::CustomerFields f = backoffice::normalize_customer_edit(e);
            backoffice::save_customer_edit(*desk.db, id, f);
            own_customers_[id].second = f;
            ++done_["customer edit"];
        } else if (r < 54) {  // the customers screen's delete, with all the customer's documents
            auto mine = own_customers(d);
            if (mine.empty()) return;
            const std::string id = mine[pick(static_cast<int>(mine.size()))];
            for (const auto& [doc, m] : model_)
                if (m.customer_id == id && m.contested) return;
            const bool queued = sync::has_queued_customer_events(*desk.db, id);
            const sync::CallResult res = desk.engine->client().api_delete_customer(id);
            std::string err = res.error.empty() ? "HTTP " + std::to_string(res.status) : res.error;
            backoffice::delete_customer_rows(*desk.db, id, !res.ok && res.status != 404 ? &err : nullptr, queued);
            for (auto it = model_.begin(); it != model_.end();) {
                if (it->second.origin == d && it->second.customer_id == id) {
                    deleted_.insert(it->first);  // its charge goes with it
                    it = model_.erase(it);
                } else {
                    ++it;
                }
            }
            own_customers_.erase(id);
            deleted_customers_.insert(id);
            ++done_["customer delete"];
        } else if (r < 57) {  // the services page's "Add Service"
            const std::string name = kOwnServices[d][pick(3)];
            const std::string price = std::to_string(5 + pick(95)) + "." + std::to_string(10 + pick(90));
            const std::string fee = std::to_string(pick(10)) + ".50";
            backoffice::add_service(*desk.db, name, price, fee);
            services_[name] = ModelService{cents_of(backoffice::amount_or_zero(price)),
                                           cents_of(backoffice::amount_or_zero(fee))};
                                           ++done_["service add"];
        } else if (r < 59) {  // the services page's delete of one of its own entries
            const std::string name = kOwnServices[d][pick(3)];
            for (const auto& row : backoffice::service_rows(store::get_services(*desk.db))) {
                if (row.orig_name != name) continue;
                backoffice::delete_service(*desk.db, row);
                services_[name] = std::nullopt;
                ++done_["service delete"];
            }
        } else if (r < 62) {  // the accounts screen's payment
            const char* fleet = kFleets[pick(2)];
            const long long cents = 100 + pick(20000);
            backoffice::post_payment(*desk.db, fleet, cents, "check " + std::to_string(pick(1000)), "2026-12-20");
            ledger_.payment(fleet, cents);
            ++done_["payment"];
        } else if (r < 65) {  // edit another desktop's document, as it is held here
            std::vector<std::string> others;
            // Not one of a desktop's own customers: its deletion there takes
            // the customer's documents along.
            for (const auto& [id, m] : model_)
                if (m.origin != d && m.form.pay != "CHARGE" && own_customers_.count(m.customer_id) == 0 &&
                    m.form.first != kOwnPeople[m.origin][0])
                    others.push_back(id);
            if (others.empty()) return;
            const std::string id = others[pick(static_cast<int>(others.size()))];
            ModelDoc& m = model_[id];
            if (!edit_held(d, id, m)) return;
            m.contested = true;
            ++done_["edit of another's document"];
        } else if (r < 68) {  // the customers screen's edit of a customer every desktop writes
            // The shared people only: no desktop deletes them.
            std::vector<std::string> shared;
            SQLite::Statement q(*desk.db, "SELECT customer_id, first_name FROM customers ORDER BY customer_id");
            while (q.executeStep()) {
                const std::string id = q.getColumn(0).getString(), first = q.getColumn(1).getString();
                for (const auto& p : kPeople)
                    if (first == p[0]) shared.push_back(id);
            }
            if (shared.empty()) return;
            const std::string id = shared[pick(static_cast<int>(shared.size()))];
            auto was = backoffice::load_customer(*desk.db, id);
            if (!was) return;
            backoffice::CustomerEdit e{was->f.first_name, was->f.last_name, was->f.company_name,
                                       std::to_string(5590000000LL + pick(10000)), was->f.email,
                                       std::to_string(1 + pick(999)) + " oak st", kCities[pick(4)], "ca",
                                       was->f.zip};
            backoffice::save_customer_edit(*desk.db, id, backoffice::normalize_customer_edit(e));
            ++done_["edit of a shared customer"];
        } else if (r < 70) {  // a price of the shared list, changed on any desktop
            const std::string name = kServices[pick(4)];
            const std::string price = std::to_string(40 + pick(30)) + "." + std::to_string(10 + pick(90));
            backoffice::add_service(*desk.db, name, price, "8.25");
            ++done_["shared price"];
        } else if (r < 72) {  // a change, then at once a start's pull from zero
            ModelDoc m;
            m.origin = d;
            m.estimate = true;
            m.form = random_form(d);
            m.form.pay = "CASH";
            m.form.company.clear();
            m.lines = random_lines();
            save(d, m, "");
            desk.engine->force_pull_from_zero();
            ++done_["save then pull from zero"];
        } else {
            pass(desk, pick(4) == 0);
            ++done_["pass"];
        }
    }

    std::size_t alive() const { return model_.size(); }

    // A line taken off on the desktop that made the document goes
    // everywhere: each desktop holds the document's lines as last saved.
    static std::multiset<ModelLine> expected_lines(const ModelDoc& m) {
        std::multiset<ModelLine> out;
        for (const auto& l : m.lines) out.insert({l.service, std::llround(l.price * 100)});
        return out;
    }

    void check() {
        SCOPED_TRACE("seed " + std::to_string(seed_) + " (VELMORA_CONVERGENCE_SEED replays it)");
        std::map<std::string, long long> numbers;  // document -> number, across desktops
        std::map<std::string, std::string> contested_lines;  // document -> lines on the first desktop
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
                if (!it->second.contested) {
                    EXPECT_EQ(q.getColumn(2).getInt() != 0, it->second.estimate) << id;
                }
                if (q.getColumn(2).getInt() == 0) {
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
                if (it->second.contested) {
                    auto [held_lines, fresh] =
                        contested_lines.emplace(id, show(lines) + (q.getColumn(2).getInt() ? "estimate" : "invoice"));
                    if (!fresh) {
                        EXPECT_EQ(show(lines) + (q.getColumn(2).getInt() ? "estimate" : "invoice"), held_lines->second)
                            << "desktops disagree on the lines of " << id << ", saved on two of them";
                    }
                } else {
                    EXPECT_EQ(show(lines), show(expected_lines(it->second)))
                        << "lines of " << id << " (made on desktop " << it->second.origin << ")";
                }
            }
            for (const auto& [id, m] : model_)
                EXPECT_TRUE(held.count(id)) << "document " << id << " of desktop " << m.origin << " missing";
            EXPECT_EQ(robust_count(db, "SELECT COUNT(*) FROM (SELECT remote_item_id FROM invoice_lines "
                                       "WHERE remote_item_id <> '' GROUP BY remote_item_id HAVING COUNT(*) > 1)"),
                      0);
            EXPECT_EQ(robust_count(db, "SELECT COUNT(*) FROM outbox"), 0) << "events left unsent";
            // Every fleet's balance, the same everywhere: its charges less its payments.
            // (A fleet paid but never charged has no account row to hold it.)
            for (const char* fleet : kFleets) {
                EXPECT_EQ(store::derived_balance(db, fleet), ledger_.balance(fleet, model_)) << "balance of " << fleet;
                if (robust_count(db, std::string("SELECT COUNT(*) FROM accounts WHERE company_name = '") + fleet + "'")) {
                    EXPECT_EQ(store::stored_balance(db, fleet), store::derived_balance(db, fleet))
                        << "stored and counted balance of " << fleet << " disagree";
                }
            }
            check_customers_and_services(db);
        }
        EXPECT_EQ(tables_[0], tables_[1]) << "customers or price list of desktops 1 and 2 differ";
        EXPECT_EQ(tables_[0], tables_[2]) << "customers or price list of desktops 1 and 3 differ";
        std::map<long long, std::string> owner;
        for (const auto& [id, n] : numbers) {
            if (n == 0) continue;
            auto [it, fresh] = owner.emplace(n, id);
            EXPECT_TRUE(fresh) << "number " << n << " on " << it->second << " and " << id;
        }
    }

    // Each desktop's own customers and price-list entries as it left them, on
    // every desktop; what is deleted is gone everywhere.
    void check_customers_and_services(store::Db& db) {
        for (const auto& [id, c] : own_customers_) {
            auto held = backoffice::load_customer(db, id);
            if (!held) {
                ADD_FAILURE() << "customer " << id << " of desktop " << c.first << " missing";
                continue;
            }
            EXPECT_EQ(show(held->f), show(c.second)) << "customer " << id << " of desktop " << c.first;
        }
        for (const auto& id : deleted_customers_)
            EXPECT_FALSE(backoffice::load_customer(db, id)) << "deleted customer " << id << " is held";
        const store::Json list = store::get_services(db);
        for (const auto& [name, want] : services_) {
            auto it = list.find(name);
            if (!want) {
                EXPECT_TRUE(it == list.end()) << "deleted service " << name << " is held";
                continue;
            }
            if (it == list.end()) {
                ADD_FAILURE() << "service " << name << " missing";
                continue;
            }
            EXPECT_EQ(cents_of(it->value("price", 0.0)), want->price) << name;
            EXPECT_EQ(cents_of(it->value("cert_fee", 0.0)), want->fee) << name;
        }
        // Every customer and price-list entry, whoever made it, field by
        // field: two desktops that change one record end on the same value.
        std::set<std::string> rows;
        SQLite::Statement q(db,
                            "SELECT customer_id, first_name, last_name, company_name, phone, email, address,"
                            " city, state, zip FROM customers");
        while (q.executeStep()) {
            std::string row = "customer";
            for (int i = 0; i < 10; ++i) row += "|" + q.getColumn(i).getString();
            rows.insert(row);
        }
        for (auto it = list.begin(); it != list.end(); ++it)
            rows.insert("service|" + it.key() + "|" + std::to_string(cents_of(it->value("price", 0.0))) + "|" +
                        std::to_string(cents_of(it->value("cert_fee", 0.0))) + "|" +
                        it->value("service_id", std::string()));
        std::string all;
        for (const auto& r : rows) all += r + "\n";
        tables_.push_back(all);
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
    Ledger ledger_;
    std::map<std::string, std::pair<int, store::CustomerFields>> own_customers_;  // id -> desktop, fields
    std::set<std::string> deleted_customers_;
    std::map<std::string, std::optional<ModelService>> services_;  // the desktops' own entries
    std::vector<std::string> tables_;
    std::map<std::string, int> done_;  // operations by kind  // per desktop, see check_customers_and_services
    sync::Credentials creds_;
    bool signed_out_[3] = {false, false, false};
    int acting_ = 0;  // the desktop whose operation runs, for the log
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
