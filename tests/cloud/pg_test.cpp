// The PostgreSQL side of the cloud store against a real server (the
// VELMORA_TEST_PG database); every test works in a schema of its own so
// parallel runs do not meet.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "cloud/pg.h"
#include "cloud/pg_store.h"
#include "cloud/pull_stream.h"
#include "cloud/service.h"

using namespace velmora::cloud;

namespace {

std::string server_uri() {
    const char* uri = std::getenv("VELMORA_TEST_PG");
    return uri ? uri : "";
}

class PgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        uri_ = server_uri();
        if (uri_.empty()) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") {
                FAIL() << "VELMORA_TEST_PG is not set: run the tests through scripts/test, "
                          "which starts a PostgreSQL server";
            }
            GTEST_SKIP() << "VELMORA_TEST_PG is not set (scripts/test starts a PostgreSQL "
                            "server and sets it)";
        }
        std::random_device rd;
        schema_ = "t" + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000000u);
        PgConn admin(uri_);
        admin.run("CREATE SCHEMA " + schema_);
    }
    void TearDown() override {
        if (schema_.empty()) return;
        PgConn admin(uri_);
        admin.run("DROP SCHEMA " + schema_ + " CASCADE");
    }
    std::unique_ptr<PgConn> connect() {
        auto c = std::make_unique<PgConn>(uri_);
        c->run("SET search_path TO " + schema_);
        return c;
    }
    std::int64_t add_company(PgConn& db, const std::string& user) {
        PgResult r = db.exec(
            "INSERT INTO companies (company_id, username, password_hash, created_at) "
            "VALUES ($1, $2, 'x', 'now') RETURNING id",
            {"c-" + user, user});
        return r.int64(0, 0);
    }

    std::string uri_;
    std::string schema_;
};

}  // namespace

TEST(PgTarget, NamesHostAndDatabaseButNeverTheSecrets) {
    struct Case {
        std::string conninfo;
        std::string shown;
    };
    const Case cases[] = {
        {"postgresql://shopsvc:s3cret@db.example:5433/shops",
         "host db.example port 5433 database shops"},
        {"host=db.example dbname=shops user=shopsvc password=s3cret",
         "host db.example database shops"},
        {"postgresql://shopsvc:s3cret@/shops?host=/run/pg", "host /run/pg database shops"},
        {"postgresql://shopsvc@10.0.0.5/shops?password=s3cret", "host 10.0.0.5 database shops"},
    };
    for (const auto& c : cases) {
        const std::string shown = describe_pg_target(c.conninfo);
        EXPECT_EQ(shown, c.shown) << c.conninfo;
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << c.conninfo;
        EXPECT_EQ(shown.find("shopsvc"), std::string::npos) << c.conninfo;
    }
    // An unreadable string is refused without repeating any part of it.
    for (const std::string bad :
         {"host=db s3cret", "password='s3cret", "postgresql://x:s3cret@[::1"}) {
        try {
            describe_pg_target(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        }
    }
}

TEST(PgTarget, APasswordWithAnyReservedCharacterIsNeverShown) {
    // Every character RFC 3986 reserves, and '%' and a space, in the middle
    // of a password, written as it is and percent-encoded. libpq reads most
    // of them raw; a raw "/" or "@" makes it read parts of the password as
    // host, port or database, and such a string is refused unshown.
    const std::string shown = "host db.example port 5432 database velmora_cloud";
    const std::string reserved = ":/?#[]@!$&'()*+,;=% ";
    for (char ch : reserved) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
        for (const std::string& written : {std::string(1, ch), std::string(hex)}) {
            const std::string uri =
                "postgresql://velmora:Pa55" + written + "wordTail@db.example:5432/velmora_cloud";
            SCOPED_TRACE(uri);
            try {
                const std::string d = describe_pg_target(uri);
                EXPECT_EQ(d, shown);
            } catch (const std::invalid_argument& e) {
                const std::string why = e.what();
                EXPECT_EQ(why.find("Pa55"), std::string::npos) << why;
                EXPECT_EQ(why.find("wordTail"), std::string::npos) << why;
                // Only a raw one may be refused, and only one libpq misreads.
                EXPECT_TRUE(written.size() == 1 && std::string("/@%").find(ch) != std::string::npos)
                    << why;
            }
        }
    }
    // The shapes of a misread password: digits that pass as a port, the
    // password's tail as the database, the user as the host.
    for (const std::string uri : {"postgresql://velmora:12345/wordTail@db.example:5432/shops",
                                  "postgresql://velmora:Pa55@word@db.example/shops",
                                  "postgresql://velmora:12/34@db.example/shops?sslmode=disable",
                                  "postgresql://velmora:12/34?host=db.example@x/shops"}) {
        SCOPED_TRACE(uri);
        EXPECT_THROW(describe_pg_target(uri), std::invalid_argument);
    }
    // Key=value strings quote their passwords: any character is read right.
    EXPECT_EQ(describe_pg_target("host=db.example port=5432 dbname=velmora_cloud user=velmora "
                                 "password='Pa55 /@:?#\\\\\\'wordTail='"),
              shown);
}

TEST(PgTarget, AFailedConnectionNamesTheTargetButNotThePassword) {
    // Port 1 on loopback: nothing listens there.
    try {
        PgConn c("postgresql://shopsvc:s3cret@127.0.0.1:1/shops?connect_timeout=5");
        ADD_FAILURE() << "connected";
    } catch (const PgError& e) {
        const std::string why = e.what();
        EXPECT_NE(why.find("host 127.0.0.1 port 1 database shops"), std::string::npos) << why;
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    }
}

TEST_F(PgTest, SchemaIsMadeOnceWhenSeveralProcessesStartTogether) {
    std::vector<std::thread> starters;
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i) {
        starters.emplace_back([&] {
            try {
                auto db = connect();
                pg_create_schema(*db);
            } catch (const std::exception& e) {
                ++failures;
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (auto& t : starters) t.join();
    EXPECT_EQ(failures.load(), 0);

    auto db = connect();
    pg_create_schema(*db);  // and once more on a made schema
    add_company(*db, "Shop");
    try {
        add_company(*db, "sHOP");
        ADD_FAILURE() << "a user name differing only in case was accepted";
    } catch (const PgError& e) {
        EXPECT_EQ(e.sqlstate(), "23505");
    }
}

TEST_F(PgTest, TheConnectionStringForASchemaKeepsTheOtherSettings) {
    // A URI with options of its own: they stay, and the schema is current.
    const std::string conninfo =
        pg_conninfo_in_schema(uri_ + (uri_.find('?') == std::string::npos ? "?" : "&") +
                                  "options=-c%20statement_timeout%3D4321&application_name=o'k",
                              schema_);
    PgConn c(conninfo);
    PgResult r = c.exec(
        "SELECT current_schema(), current_setting('statement_timeout'), "
        "current_setting('application_name')");
    EXPECT_EQ(r.text(0, 0), schema_);
    EXPECT_EQ(r.text(0, 1), "4321ms");
    EXPECT_EQ(r.text(0, 2), "o'k");
}

TEST_F(PgTest, WritersOfOneCompanyCommitInSeqOrderAndResentEventsAreStoredOnce) {
    // Two stores on one schema stand for two service processes.
    const std::string conninfo = pg_conninfo_in_schema(uri_, schema_);
    PgStore first(conninfo, 4);
    PgStore second(conninfo, 4);
    PgStore* stores[] = {&first, &second};
    auto setup = connect();
    const std::int64_t company = add_company(*setup, "busy");
    const std::int64_t other = add_company(*setup, "quiet");

    constexpr int kWriters = 8;
    constexpr int kRounds = 30;
    std::atomic<bool> writing{true};
    std::atomic<int> resent_skipped{0};

    // A reader pulling all the while through a third store: what it sees
    // after seq N must always start at N + 1; a later commit with a lower
    // number would show as a gap.
    std::vector<long long> pulled;
    std::string reader_fault;
    std::thread reader([&] {
        PgStore third(conninfo, 1);
        long long last = 0;
        auto pull = [&] {
            auto cursor = third.pull(company, "reader", last, -1);
            EventRow row;
            while (cursor->next(row)) {
                if (row.seq != last + 1 && reader_fault.empty()) {
                    reader_fault =
                        "after " + std::to_string(last) + " came " + std::to_string(row.seq);
                }
                pulled.push_back(row.seq);
                last = row.seq;
            }
        };
        while (writing) pull();
        pull();
    });

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            PgStore& store = *stores[w % 2];
            for (int round = 0; round < kRounds; ++round) {
                // Writers w and w^1 (on different stores) send the same first
                // event of each round: a batch resent to another process.
                const std::string shared =
                    "shared-" + std::to_string(w / 2) + "-" + std::to_string(round);
                try {
                    store.write_company(company, [&](CompanyWrite& tx) {
                        std::string inv = "inv-" + std::to_string(w) + "-" + std::to_string(round);
                        tx.number_for(inv, 0);
                        tx.number_for("inv-shared-" + std::to_string(round), 0);
                        if (tx.held_seq(shared)) {
                            ++resent_skipped;
                        } else {
                            tx.append(shared, "d", "invoice", "upsert", "{}");
                        }
                        for (int e = 0; e < 3; ++e) {
                            tx.append(inv + "-" + std::to_string(e), "d", "invoice", "upsert",
                                      "{}");
                        }
                    });
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                    return;
                }
            }
        });
    }
    // Another company writes meanwhile: its counters are its own.
    std::thread quiet([&] {
        for (int i = 0; i < 20; ++i) {
            first.write_company(other, [&](CompanyWrite& tx) {
                tx.append("q-" + std::to_string(i), "d", "customer", "upsert", "{}");
                tx.number_for("q-inv-" + std::to_string(i), 0);
            });
        }
    });
    for (auto& t : writers) t.join();
    quiet.join();
    writing = false;
    reader.join();
    const long long expected = static_cast<long long>(kWriters / 2) * kRounds +
                               static_cast<long long>(kWriters) * kRounds * 3;
    EXPECT_EQ(reader_fault, "");
    EXPECT_EQ(resent_skipped.load(), kWriters / 2 * kRounds);
    ASSERT_EQ(static_cast<long long>(pulled.size()), expected);
    for (std::size_t i = 0; i < pulled.size(); ++i)
        ASSERT_EQ(pulled[i], static_cast<long long>(i) + 1);

    PgResult ev = setup->exec(
        "SELECT count(*), count(DISTINCT event_id), max(seq) FROM events WHERE company = $1",
        {std::to_string(company)});
    EXPECT_EQ(ev.int64(0, 0), expected);
    EXPECT_EQ(ev.int64(0, 1), expected);
    EXPECT_EQ(ev.int64(0, 2), expected);

    // Invoice numbers: one per document, 1..N, none twice, none skipped.
    const long long docs = static_cast<long long>(kWriters) * kRounds + kRounds;
    PgResult nums = setup->exec(
        "SELECT count(*), count(DISTINCT invoice_number), min(invoice_number), "
        "max(invoice_number) FROM invoice_numbers WHERE company = $1",
        {std::to_string(company)});
    EXPECT_EQ(nums.int64(0, 0), docs);
    EXPECT_EQ(nums.int64(0, 1), docs);
    EXPECT_EQ(nums.int64(0, 2), 1);
    EXPECT_EQ(nums.int64(0, 3), docs);

    PgResult counters =
        setup->exec("SELECT id, last_seq, next_invoice_number FROM companies ORDER BY id");
    ASSERT_EQ(counters.rows(), 2);
    EXPECT_EQ(counters.int64(0, 1), expected);
    EXPECT_EQ(counters.int64(0, 2), docs + 1);
    EXPECT_EQ(counters.int64(1, 1), 20);
    EXPECT_EQ(counters.int64(1, 2), 21);
}

namespace {

ServiceConfig pg_service(const std::string& conninfo) {
    ServiceConfig sc;
    sc.pg_uri = conninfo;
    sc.pbkdf2_iterations = 1000;
    sc.db_connections = 4;
    return sc;
}

json invoice_event(const std::string& event_id, const std::string& invoice_id) {
    return json{{"event_id", event_id},
                {"entity", "invoice"},
                {"action", "upsert"},
                {"payload",
                 {{"invoice_id", invoice_id},
                  {"invoice_number", 0},
                  {"customer_name", "ANN LEE"},
                  {"amount_cents", 4500},
                  {"status", "ISSUED"}}}};
}

}  // namespace

TEST_F(PgTest, TwoServicesOnOneSchemaShareAccountsAndStoreAResentBatchOnce) {
    const std::string conninfo = pg_conninfo_in_schema(uri_, schema_);
    Service a(pg_service(conninfo));
    Service b(pg_service(conninfo));
    Service* services[] = {&a, &b};
    a.create_company("Shop1", "secret1", "Shop One");
    try {
        b.create_company("shop1", "other-pw", "Taken");
        ADD_FAILURE() << "a user name taken through the other process was accepted";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 409);
    }
    // A token handed out by one process is good at the other.
    const std::string token = a.login("shop1", "secret1").at("token");
    Credentials creds{token, "", "", "127.0.0.1"};
    EXPECT_EQ(b.invoice_numbers(creds).at("count"), 0);

    // Eight clients; clients k and k^1 send the same batches (same event
    // ids) at the same time, to different processes.
    constexpr int kClients = 8;
    constexpr int kRounds = 12;
    std::map<std::string, int> accepted_of;  // first event id of a batch -> accepted
    std::mutex mu;
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
        clients.emplace_back([&, k] {
            Service& s = *services[k % 2];
            for (int r = 0; r < kRounds; ++r) {
                const std::string tag = std::to_string(k / 2) + "-" + std::to_string(r);
                json body{{"device_id", "DEV-" + std::to_string(k / 2)},
                          {"events",
                           {invoice_event("ev-" + tag + "-1", "inv-" + tag + "-1"),
                            invoice_event("ev-" + tag + "-2", "inv-" + tag + "-2")}}};
                try {
                    json answer = s.push(creds, body);
                    std::lock_guard<std::mutex> lock(mu);
                    accepted_of[tag] += answer.at("accepted").get<int>();
                    EXPECT_EQ(answer.at("accepted").get<int>() + answer.at("duplicates").get<int>(),
                              2);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    ASSERT_EQ(accepted_of.size(), static_cast<std::size_t>(kClients / 2 * kRounds));
    for (const auto& [tag, accepted] : accepted_of) EXPECT_EQ(accepted, 2) << tag;

    // Numbers: one per document, 1..N without a gap, the same map on both.
    const long long docs = kClients / 2 * kRounds * 2;
    json numbers = a.invoice_numbers(creds);
    EXPECT_EQ(numbers, b.invoice_numbers(creds));
    std::set<long long> seen;
    for (const auto& [id, n] : numbers.at("numbers").items()) seen.insert(n.get<long long>());
    EXPECT_EQ(static_cast<long long>(seen.size()), docs);
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), docs);
    EXPECT_EQ(numbers.at("next_invoice_number"), docs + 1);

    // Each document's event and the service's event telling its number:
    // every one once, in order, through either process.
    for (Service* s : services) {
        json pulled = json::parse(s->pull(creds, "READER", 0));
        ASSERT_EQ(pulled.at("count"), docs * 2);
        long long expect = 1;
        std::set<std::string> ids;
        for (const auto& ev : pulled.at("events")) {
            EXPECT_EQ(ev.at("seq"), expect++);
            EXPECT_TRUE(ids.insert(ev.at("event_id").get<std::string>()).second);
        }
    }
}

TEST_F(PgTest, FailedSignInsAreCountedOnceForAllServicesOnTheDatabase) {
    const std::string conninfo = pg_conninfo_in_schema(uri_, schema_);
    ServiceConfig sc = pg_service(conninfo);
    sc.throttle.pair = {3, std::chrono::seconds(30), std::chrono::seconds(60),
                        std::chrono::seconds(600)};
    Service a(sc);
    Service b(sc);
    Service c(sc);
    a.create_company("shop1", "secret1", "Shop One");
    // Guesses spread over three processes: the fourth is held up in each.
    Service* spread[] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
        try {
            spread[i]->login("shop1", "guess-" + std::to_string(i), "10.0.0.9");
            ADD_FAILURE() << "a wrong password was accepted";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status(), 401);
        }
    }
    for (Service* s : spread) {
        try {
            s->login("shop1", "secret1", "10.0.0.9");
            ADD_FAILURE() << "no wait after three failures";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status(), 429) << e.what();
        }
    }
    // The same shop from another address signs in at once.
    EXPECT_TRUE(b.login("SHOP1", "secret1", "10.0.0.10").at("success").get<bool>());
}

TEST_F(PgTest, ServicesStartingTogetherMakeTheMasterAccountOnce) {
    const std::string conninfo = pg_conninfo_in_schema(uri_, schema_);
    ServiceConfig sc = pg_service(conninfo);
    sc.master_user = "operator";
    sc.master_password = "operator-pw";
    std::vector<std::unique_ptr<Service>> started(4);
    std::vector<std::thread> starting;
    for (auto& slot : started) {
        starting.emplace_back([&] {
            try {
                slot = std::make_unique<Service>(sc);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "a service did not start: " << e.what();
            }
        });
    }
    for (auto& t : starting) t.join();
    auto db = connect();
    EXPECT_EQ(
        db->exec("SELECT count(*) FROM companies WHERE lower(username) = 'operator'").int64(0, 0),
        1);
    for (auto& s : started) {
        if (s) {
            EXPECT_TRUE(s->login("operator", "operator-pw").at("success").get<bool>());
        }
    }
}

TEST_F(PgTest, APullReadsPageByPageLeavesOutTheDevicesOwnAndStopsAtItsLimit) {
    const std::string conninfo = pg_conninfo_in_schema(uri_, schema_);
    PgStore store(conninfo, 2);
    auto db = connect();
    const std::int64_t company = add_company(*db, "big");
    // Over two pages; every seventh event is the pulling device's own.
    const long long total = 2 * kPgPullPage + 500;
    db->exec(
        "INSERT INTO events (company, seq, event_id, device_id, entity, action, payload, "
        "created_at) SELECT $1, s, 'e' || s, CASE WHEN s % 7 = 0 THEN 'ME' ELSE 'OTHER' END, "
        "'customer', 'upsert', '{\"n\":' || s || '}', 'now' FROM generate_series(1, $2) s",
        {std::to_string(company), std::to_string(total)});

    auto pull = [&](long long since, long long most) {
        PullStream stream(store.pull(company, "ME", since, most > 0 ? most + 1 : -1), since, most);
        std::string out;
        while (!stream.done()) stream.next(out, 64 * 1024);
        return json::parse(out);
    };
    auto seqs_ok = [&](const json& answer, long long since) {
        long long expect = since;
        for (const auto& ev : answer.at("events")) {
            do ++expect;
            while (expect % 7 == 0);
            if (ev.at("seq") != expect || ev.at("payload").at("n") != expect) return false;
        }
        return true;
    };

    json all = pull(0, 0);
    EXPECT_EQ(all.at("count"), total - total / 7);
    long long last = total;
    while (last % 7 == 0) --last;
    EXPECT_EQ(all.at("last_seq"), last);
    EXPECT_FALSE(all.at("has_more").get<bool>());
    EXPECT_TRUE(seqs_ok(all, 0));

    // A limit that ends inside the second page, then the rest.
    json first = pull(0, kPgPullPage + 100);
    EXPECT_EQ(first.at("count"), kPgPullPage + 100);
    EXPECT_TRUE(first.at("has_more").get<bool>());
    EXPECT_TRUE(seqs_ok(first, 0));
    const long long mark = first.at("last_seq");
    json rest = pull(mark, kPgPullPage * 10);
    EXPECT_FALSE(rest.at("has_more").get<bool>());
    EXPECT_TRUE(seqs_ok(rest, mark));
    EXPECT_EQ(first.at("count").get<long long>() + rest.at("count").get<long long>(),
              all.at("count").get<long long>());
}
