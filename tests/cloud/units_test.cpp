// The small parts of velmora-cloud: password hashes, tokens, text rules and
// the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "cloud/crypto.h"
#include "cloud/options.h"
#include "cloud/proxy.h"
#include "cloud/sqlite_store.h"
#include "cloud/store_throttle.h"
#include "cloud/text.h"
#include "cloud/throttle.h"

namespace velmora::cloud {
namespace {

// A throttle on a clock the test moves.
struct ThrottleClock {
    // Starts 1000 hours past the clock's epoch, so the database variant, which is handed
    // milliseconds, begins at 3600000000. Time stands still until pass() is called, which is why
    // the tests can compare waits exactly.
    MemoryThrottle::Clock::time_point now{std::chrono::hours(1000)};
    void pass(long long seconds) { now += std::chrono::seconds(seconds); }
};

// As the tests below bear out, a pair gets three checks without a wait, then waits that start at 1
// s, double up to 8 s and are forgotten after 600 quiet seconds. An address gets ten checks, and
// its first wait is 2 s. The expected numbers in these tests all follow from these values, so a
// change here means working them out again.
ThrottleRules small_rules() {
    ThrottleRules r;
    r.pair = {3, std::chrono::seconds(1), std::chrono::seconds(8), std::chrono::seconds(600)};
    r.address = {10, std::chrono::seconds(2), std::chrono::seconds(30), std::chrono::seconds(600)};
    return r;
}

using Outcome = PasswordThrottle::Outcome;

// One password check with the given outcome; the wait admit() asked for
// (when it asked for one, no check ran).
long long check(PasswordThrottle& t, const std::string& user, const std::string& address,
                Outcome outcome = Outcome::Wrong) {
    long long wait = t.admit(user, address);
    // An admit() that returns 0 has already taken a slot, and finished() settles it. A refused
    // attempt took none, so it must not be finished, and asking again during a wait does not add
    // to the counts.
    if (wait == 0) t.finished(user, address, outcome);
    return wait;
}

// The same rules whether the counts live in memory or in the store's
// database (here an SQLite file), on the test's clock.
class CloudThrottle : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        // Wrapped in std::string so that the text is compared and not the two pointers.
        if (std::string(GetParam()) == "memory") {
            // The lambda reads the fixture's clock at each call, so a later clock.pass() is seen
            // by a throttle that already exists.
            throttle_ =
                std::make_unique<MemoryThrottle>(small_rules(), [this] { return clock.now; });
            return;
        }
        // The random suffix keeps test processes that run side by side out of each other's
        // database.
        dir_ = std::filesystem::temp_directory_path() / ("velmora-throttle-" + random_hex(6));
        std::filesystem::create_directories(dir_);
        store_ = std::make_unique<SqliteStore>((dir_ / "cloud.db").string(), 2);
        // Built over *store_, so the store has to exist first. The clock is passed as a plain
        // count of milliseconds since the epoch, where the memory variant takes a time_point.
        throttle_ = std::make_unique<StoreThrottle>(*store_, small_rules(), [this] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       clock.now.time_since_epoch())
                .count();
        });
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp: the throttle works on the store, and the store
        // has its database file in dir_, so the folder goes last.
        throttle_.reset();
        store_.reset();
        // The memory variant returned from SetUp before setting dir_, so an empty path means there
        // is no folder to remove.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    ThrottleClock clock;
    std::filesystem::path dir_;
    std::unique_ptr<SqliteStore> store_;
    std::unique_ptr<PasswordThrottle> throttle_;
};

// The lambda puts the parameter into the test's name, so a failure shows whether the memory or the
// database variant broke.
INSTANTIATE_TEST_SUITE_P(Counts, CloudThrottle, ::testing::Values("memory", "database"),
                         [](const auto& info) { return std::string(info.param); });

// The test makes three free failures and then six rounds of one refused and one admitted check.
// That is nine counted failures, one short of the address's ten, so the waits seen here come from
// the pair alone.
TEST_P(CloudThrottle, WaitsDoubleUpToTheBoundAndAQuietSpellForgets) {
    PasswordThrottle& t = *throttle_;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(check(t, "shop", "10.0.0.1"), 0) << i;
    std::vector<long long> waits;
    for (int i = 0; i < 6; ++i) {
        long long w = check(t, "shop", "10.0.0.1");
        waits.push_back(w);
        // Passing exactly w seconds must be enough. The check that follows is admitted and fails,
        // which sets the next, longer wait.
        clock.pass(w);
        ASSERT_EQ(check(t, "shop", "10.0.0.1"), 0);  // after the wait: one more try
    }
    EXPECT_EQ(waits, (std::vector<long long>{1, 2, 4, 8, 8, 8}));
    // Half-way through a wait it says what is left.
    clock.pass(3);
    EXPECT_EQ(check(t, "shop", "10.0.0.1"), 5);
    // With the 3 s above, 603 s have passed since the last failure, more than the 600 s after
    // which a count is dropped, so the pair has its three free checks again.
    clock.pass(600);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(check(t, "shop", "10.0.0.1"), 0) << i;
}

TEST_P(CloudThrottle, CountsPerPairAndPerAddressNeverPerNameAlone) {
    PasswordThrottle& t = *throttle_;
    for (int i = 0; i < 3; ++i) check(t, "shop", "10.0.0.1");
    // Refused here and on the next line, so neither attempt reaches the address's count, which
    // stays at three.
    EXPECT_GT(check(t, "shop", "10.0.0.1"), 0);
    EXPECT_GT(check(t, "SHOP", "10.0.0.1"), 0);  // names without case
    // The same shop from elsewhere and another shop from here are not held up.
    EXPECT_EQ(check(t, "shop", "10.0.0.2", Outcome::Right), 0);
    // A right password gives its slot on the address back. The count is still three, and the seven
    // wrong names below bring it to exactly ten.
    EXPECT_EQ(check(t, "other", "10.0.0.1", Outcome::Right), 0);
    // Guessing at many names from one address runs into the address's count.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(check(t, "name" + std::to_string(i), "10.0.0.1"), 0);
    // "fresh" has no failures of its own, so the 2 s can only be the address's first wait; a
    // pair's would be 1 s. The same name from another address goes straight through.
    EXPECT_EQ(check(t, "fresh", "10.0.0.1"), 2);
    EXPECT_EQ(check(t, "fresh", "10.0.0.3"), 0);
}

TEST_P(CloudThrottle, ARightPasswordClearsItsPairOnly) {
    PasswordThrottle& t = *throttle_;
    for (int i = 0; i < 2; ++i) check(t, "shop", "10.0.0.1");
    // Clears the two failures of the pair. Without that, the second of the three checks below
    // would already be refused.
    ASSERT_EQ(check(t, "shop", "10.0.0.1", Outcome::Right), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(check(t, "shop", "10.0.0.1"), 0) << i;
    // The address keeps all five failures: five more make it wait.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(check(t, "n" + std::to_string(i), "10.0.0.1"), 0);
    // "n9" was not used in the loop above, which ran n0 to n4, so its pair is fresh and the wait
    // comes from the address: 2 + 3 + 5 failures make ten.
    EXPECT_GT(check(t, "n9", "10.0.0.1"), 0);
}

TEST_P(CloudThrottle, ChecksRunningAtOnceCountLikeChecksOneAfterAnother) {
    PasswordThrottle& t = *throttle_;
    // Three checks of a fresh pair run side by side (a shop's desktops);
    // the fourth sent at the same moment waits as it would after three
    // failures, before any of them has ended.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(t.admit("shop", "10.0.0.1"), 0) << i;
    // admit() itself counts the check, before its outcome is known. If counting waited for
    // finished(), a burst of parallel guesses would all be let through.
    EXPECT_EQ(t.admit("shop", "10.0.0.1"), 1);
    EXPECT_EQ(t.admit("SHOP", "10.0.0.1"), 1);
    // A right one clears the pair, an abandoned one gives its slot back.
    t.finished("shop", "10.0.0.1", Outcome::Right);
    t.finished("shop", "10.0.0.1", Outcome::Abandoned);
    // This check was counted when it was admitted, and the right one has cleared that count since.
    // Ending wrong must not add it again, or the third check in the loop below would be refused.
    // Nor may the abandoned one push the count below zero, which would allow a fourth.
    t.finished("shop", "10.0.0.1", Outcome::Wrong);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(check(t, "shop", "10.0.0.1"), 0) << i;
    EXPECT_EQ(check(t, "shop", "10.0.0.1"), 1);
    // The address: ten checks of ten names at once, the eleventh waits; the
    // three of them that were right give their slots back.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(t.admit("n" + std::to_string(i), "10.0.0.2"), 0) << i;
    }
    EXPECT_EQ(t.admit("n10", "10.0.0.2"), 2);
    // Ten slots less three leaves seven. The seven wrong ones keep theirs without being counted
    // twice, so three more failures fill the address up again and "m3" waits 2 s.
    for (int i = 0; i < 3; ++i) t.finished("n" + std::to_string(i), "10.0.0.2", Outcome::Right);
    for (int i = 3; i < 10; ++i) t.finished("n" + std::to_string(i), "10.0.0.2", Outcome::Wrong);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(check(t, "m" + std::to_string(i), "10.0.0.2"), 0) << i;
    EXPECT_EQ(check(t, "m3", "10.0.0.2"), 2);
}

TEST_P(CloudThrottle, NamesNoAccountCanHaveAreCountedUnderOneKeyEach) {
    PasswordThrottle& t = *throttle_;
    // Not UTF-8, a Kelvin sign for the K, a NUL: each its own pair, never
    // the pair of the ASCII name it may look like.
    const std::string odd[] = {"kio\xffsk", "\xe2\x84\xaaiosk", std::string("kiosk\0x", 7)};
    // Three names with three failures each make nine on this address, as the refused fourth tries
    // do not count. The address stays below ten, and the right check of "kiosk" further down is
    // decided by its pair alone.
    for (const std::string& name : odd) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(check(t, name, "10.0.0.1"), 0);
        EXPECT_EQ(check(t, name, "10.0.0.1"), 1);
    }
    EXPECT_EQ(check(t, "kiosk", "10.0.0.1", Outcome::Right), 0);
    EXPECT_EQ(throttle_name("KIOSK"), "kiosk");
    // Unicode lower-casing turns the Kelvin sign into a plain k, so the key has to be folded by
    // ASCII rules, or this name would share the count of "kiosk".
    EXPECT_NE(throttle_name(odd[1]), "kiosk");
    // The byte 0xff cannot occur in UTF-8, so the key must carry the odd name in some other form.
    EXPECT_EQ(throttle_name(odd[0]).find('\xff'), std::string::npos);
}

TEST(CloudStoreThrottle, ProcessesOnOneDatabaseCountTogetherAndALostCheckStaysCounted) {
    ThrottleClock clock;
    auto now_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now.time_since_epoch())
            .count();
    };
    auto dir = std::filesystem::temp_directory_path() / ("velmora-throttle-" + random_hex(6));
    std::filesystem::create_directories(dir);
    {
        // Two processes' stores on one file.
        SqliteStore one((dir / "cloud.db").string(), 1);
        // Both stores are open on the same file at once, so whatever one throttle counts has to be
        // read from the database by the other and not from its own memory.
        SqliteStore two((dir / "cloud.db").string(), 1);
        StoreThrottle a(one, small_rules(), now_ms);
        StoreThrottle b(two, small_rules(), now_ms);
        EXPECT_EQ(check(a, "shop", "10.0.0.1"), 0);
        EXPECT_EQ(check(b, "shop", "10.0.0.1"), 0);
        // A process dies during a check: its slot stays counted, in both.
        ASSERT_EQ(a.admit("shop", "10.0.0.1"), 0);
        // Two failures, one through each store, and the unfinished check make three, so the other
        // process is told to wait 1 s.
        EXPECT_EQ(b.admit("shop", "10.0.0.1"), 1);
        EXPECT_EQ(check(a, "SHOP", "10.0.0.1"), 1);
        clock.pass(1);
        // Once the wait is over, one try is admitted, and its right password clears the pair along
        // with the slot that was never finished. The other store then admits at once.
        EXPECT_EQ(check(b, "shop", "10.0.0.1", PasswordThrottle::Outcome::Right), 0);
        EXPECT_EQ(check(a, "shop", "10.0.0.1", PasswordThrottle::Outcome::Right), 0);
    }
    // The block above has ended, so the throttles and both stores are destroyed before their
    // database file is deleted.
    std::filesystem::remove_all(dir);
}

TEST(CloudCrypto, PasswordHashIsSaltedPbkdf2AndVerifies) {
    std::string h1 = hash_password("correct horse", 1000);
    std::string h2 = hash_password("correct horse", 1000);
    EXPECT_NE(h1, h2);  // a new salt every time
    // rfind with position 0 looks at the start of the string alone, so this asks whether the hash
    // begins with the scheme and the iteration count. verify_password() is given no count and has
    // to take it from there.
    EXPECT_EQ(h1.rfind("pbkdf2_sha256$1000$", 0), 0u) << h1;
    // prefix, iterations, 16-byte salt, 32-byte key
    EXPECT_EQ(h1.size(), std::string("pbkdf2_sha256$1000$").size() + 32 + 1 + 64);
    EXPECT_TRUE(verify_password("correct horse", h1));
    EXPECT_FALSE(verify_password("correct horsE", h1));
    EXPECT_FALSE(verify_password("", h1));
    EXPECT_EQ(h1.find("correct"), std::string::npos);
}

TEST(CloudCrypto, KnownPbkdf2Vector) {
    // The published PBKDF2-HMAC-SHA256 vector: "password", salt "salt", one
    // iteration, 32 bytes.
    std::string salt_hex = "73616c74";
    // The salt is stored as hex and must be decoded to its four bytes before hashing. Hashing the
    // hex text itself would still verify the hashes this code makes, yet fail this vector.
    std::string stored = "pbkdf2_sha256$1$" + salt_hex +
                         "$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b";
    EXPECT_TRUE(verify_password("password", stored));
    EXPECT_FALSE(verify_password("passwore", stored));
}

TEST(CloudCrypto, MalformedStoredHashesNeverMatch) {
    for (const char* bad :
         {"", "plain", "pbkdf2_sha256$", "pbkdf2_sha256$x$00$00", "pbkdf2_sha256$0$00$00",
          "pbkdf2_sha256$1$zz$00", "pbkdf2_sha256$1$00", "md5$1$00$00"}) {
        // Each entry breaks the format in its own way, such as a missing field, a count of x or 0,
        // a salt that is not hex or another scheme. The answer has to be a plain false, since an
        // exception would fail the test as well.
        EXPECT_FALSE(verify_password("password", bad)) << bad;
    }
}

TEST(CloudCrypto, RandomTokensAndUuids) {
    std::string t1 = random_hex(32), t2 = random_hex(32);
    // The argument counts bytes and each byte gives two hex digits, so 32 becomes 64 characters.
    EXPECT_EQ(t1.size(), 64u);
    EXPECT_NE(t1, t2);
    std::string u = uuid4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    // Position 14 holds the version digit of a UUID and position 19 the variant, whose two top
    // bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    // Unequal lengths have to compare as different, even where the shorter text is a prefix of the
    // longer.
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST(CloudText, NamesAndIds) {
    EXPECT_TRUE(valid_username("shop_a"));
    EXPECT_TRUE(valid_username("joe.smith+shop@example-1"));
    EXPECT_FALSE(valid_username(""));
    EXPECT_FALSE(valid_username("a b"));
    EXPECT_FALSE(valid_username("a/b"));
    EXPECT_FALSE(valid_username("a'b"));
    EXPECT_FALSE(valid_username(std::string(65, 'a')));
    EXPECT_TRUE(valid_id("DESKTOP-281474976710655"));
    EXPECT_TRUE(valid_id("9b2f6a8e-3c1d-4e5f-8a7b-6c5d4e3f2a1b"));
    EXPECT_FALSE(valid_id("a b"));
    EXPECT_FALSE(valid_id("a%20b"));
    EXPECT_FALSE(valid_id(std::string(129, 'a')));
    EXPECT_TRUE(valid_name("invoice_item"));
    EXPECT_FALSE(valid_name("Invoice"));
}

TEST(CloudText, PercentDecoding) {
    EXPECT_EQ(percent_decode("abc"), "abc");
    EXPECT_EQ(percent_decode("a%20b"), "a b");
    EXPECT_EQ(percent_decode("a%2Fb"), "a/b");
    // A plus sign stays a plus sign: this is the percent-encoding of URLs, not that of HTML forms,
    // where it would stand for a space.
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(percent_decode("%41%62"), "Ab");
    // A cut-off or non-hex escape gives no value at all, so a caller can tell bad input from an
    // empty text.
    EXPECT_FALSE(percent_decode("%").has_value());
    EXPECT_FALSE(percent_decode("%4").has_value());
    EXPECT_FALSE(percent_decode("%zz").has_value());
    EXPECT_EQ(parse_non_negative("0"), 0);
    EXPECT_EQ(parse_non_negative("12345"), 12345);
    EXPECT_FALSE(parse_non_negative("").has_value());
    EXPECT_FALSE(parse_non_negative("-1").has_value());
    // The whole text has to be digits; stopping at the first other character would read this as 1.
    EXPECT_FALSE(parse_non_negative("1e3").has_value());
    // Control characters are replaced one for one, so the length stays the same and a line break
    // cannot split the output.
    EXPECT_EQ(printable("a\nb\x01"), "a?b?");
}

TEST(CloudText, Timestamps) {
    std::string t = now_iso();
    ASSERT_EQ(t.size(), 20u);
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t.back(), 'Z');
    // The month is the first seven characters of a timestamp, as in 1970-01 from
    // 1970-01-01T00:00:00Z.
    EXPECT_EQ(current_month(), t.substr(0, 7));
    EXPECT_EQ(iso_utc(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

// ---------------------------------------------------------------------------

struct Env {
    std::map<std::string, std::string> vars;
    std::function<const char*(const char*)> fn() {
        // Returns nullptr for an unset variable and a pointer to "" for one set to nothing, as
        // getenv does. The pointer leads into vars and the lambda holds this, so the Env must
        // outlive the function, and a variable must not be changed while its pointer is in use.
        return [this](const char* k) -> const char* {
            auto it = vars.find(k);
            return it == vars.end() ? nullptr : it->second.c_str();
        };
    }
};

TEST(CloudOptions, Defaults) {
    Env env;
    ParsedOptions p = parse_options({"--db", "x.db"}, env.fn());
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.options.port, 8750);
    EXPECT_EQ(p.options.bind, "127.0.0.1");
    EXPECT_EQ(p.options.db, "x.db");
    // 0 stands for an option that was not given; passing 0 explicitly is refused, see Refusals.
    EXPECT_EQ(p.options.max_events, 0);
    EXPECT_FALSE(p.options.seed_demo);
    EXPECT_EQ(p.options.master_user, "");
}

TEST(CloudOptions, AllOptions) {
    Env env;
    ParsedOptions p = parse_options(
        {"--port", "9000", "--db=/tmp/c.db", "--bind", "0.0.0.0", "--max-events", "500",
         "--seed-demo", "--quiet", "--master-user", "op", "--master-company", "Op Inc"},
        [](const char* k) -> const char* {
            return std::string(k) == "VELMORA_CLOUD_MASTER_PASSWORD" ? "from-env" : nullptr;
        });
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.options.port, 9000);
    EXPECT_EQ(p.options.db, "/tmp/c.db");
    EXPECT_EQ(p.options.bind, "0.0.0.0");
    EXPECT_EQ(p.options.max_events, 500);
    EXPECT_TRUE(p.options.seed_demo);
    EXPECT_TRUE(p.options.quiet);
    EXPECT_EQ(p.options.master_user, "op");
    EXPECT_EQ(p.options.master_password, "from-env");
    EXPECT_EQ(p.options.master_company, "Op Inc");
}

TEST(CloudOptions, MasterFromEnvironmentAndFile) {
    Env env;
    env.vars["VELMORA_CLOUD_MASTER_USER"] = "envop";
    env.vars["VELMORA_CLOUD_MASTER_PASSWORD"] = "env-pass";
    ParsedOptions p = parse_options({"--db", "x.db"}, env.fn());
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.options.master_user, "envop");
    EXPECT_EQ(p.options.master_password, "env-pass");

    auto file = std::filesystem::temp_directory_path() / "velmora-cloud-units-pw.txt";
    {
        // The inner block closes the stream, so the text is on disk before parse_options() reads
        // the file.
        std::ofstream out(file);
        out << "file pass\n";
    }
    p = parse_options(
        {"--db", "x.db", "--master-user", "cli", "--master-password-file", file.string()},
        env.fn());
    // Removed before the assertions, because a failing ASSERT_EQ leaves the test at once and the
    // file would stay behind.
    std::filesystem::remove(file);
    ASSERT_EQ(p.error, "");
    // The command line wins over the environment for the user, and the password file wins over the
    // password variable. The line break at the end of the file is not part of the password.
    EXPECT_EQ(p.options.master_user, "cli");
    EXPECT_EQ(p.options.master_password, "file pass");
}

TEST(CloudOptions, TheStoreIsAFileOrAPostgresDatabaseNeverBoth) {
    struct Case {
        std::vector<std::string> args;
        const char* env_pg;  // VELMORA_CLOUD_PG, nullptr: unset
        std::string db, pg;
        bool refused;
    };
    const std::string uri = "postgresql://svc:pw@db.example/shops";
    const Case cases[] = {
        {{"--pg", uri}, nullptr, "", uri, false},
        {{"--pg=" + uri}, nullptr, "", uri, false},
        {{}, "postgresql://env@h/d", "", "postgresql://env@h/d", false},
        {{"--db", "x.db"}, "postgresql://env@h/d", "x.db", "", false},  // --db wins
        {{"--pg", uri}, "postgresql://env@h/d", "", uri, false},
        {{"--db", "x.db", "--pg", uri}, nullptr, "", "", true},
        {{"--pg", uri, "--db", "x.db"}, "postgresql://env@h/d", "", "", true},
        {{}, nullptr, "", "", true},
        {{}, "", "", "", true},
        {{"--pg"}, nullptr, "", "", true},
        {{"--pg="}, nullptr, "", "", true},
    };
    for (const auto& c : cases) {
        Env env;
        // A nullptr adds no entry, so the variable is unset, while "" adds an empty one. The table
        // expects both to be refused when no store is named on the command line.
        if (c.env_pg) env.vars["VELMORA_CLOUD_PG"] = c.env_pg;
        ParsedOptions p = parse_options(c.args, env.fn());
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        // For a refused command line just the presence of an error counts; db and pg are not
        // compared, so those columns are left empty in such rows.
        if (c.refused) {
            EXPECT_NE(p.error, "") << shown;
            continue;
        }
        ASSERT_EQ(p.error, "") << shown;
        EXPECT_EQ(p.options.db, c.db) << shown;
        EXPECT_EQ(p.options.pg, c.pg) << shown;
    }
}

TEST(CloudOptions, Refusals) {
    Env env;
    // Calls env.fn() anew each time and reads vars as they are then, so the order matters: the
    // lines without a password must run before the variable is set below.
    auto err = [&](std::vector<std::string> args) { return parse_options(args, env.fn()).error; };
    EXPECT_NE(err({}), "");        // no --db
    EXPECT_NE(err({"--db"}), "");  // no value
    // A TCP port ends at 65535.
    EXPECT_NE(err({"--db", "x", "--port", "70000"}), "");
    EXPECT_NE(err({"--db", "x", "--port", "abc"}), "");
    EXPECT_NE(err({"--db", "x", "--max-events", "0"}), "");
    EXPECT_NE(err({"--db", "x", "--bogus"}), "");
    // A switch takes no value, so even a yes is an error.
    EXPECT_NE(err({"--db", "x", "--seed-demo=yes"}), "");
    EXPECT_NE(err({"--db", "x", "--master-user", "op"}), "");  // no password
    EXPECT_NE(
        err({"--db", "x", "--master-user", "op", "--master-password-file", "/nonexistent/pw"}), "");
    env.vars["VELMORA_CLOUD_MASTER_PASSWORD"] = "12345";
    EXPECT_NE(err({"--db", "x", "--master-user", "op"}), "");  // too short
    EXPECT_NE(err({"--db", "x"}), "");                         // password without user
    // Six characters are enough where five were refused. With the password now valid, the next
    // line can fail for its user name alone, and the one after it must pass.
    env.vars["VELMORA_CLOUD_MASTER_PASSWORD"] = "123456";
    EXPECT_NE(err({"--db", "x", "--master-user", "bad name"}), "");
    EXPECT_EQ(err({"--db", "x", "--master-user", "op"}), "");
    // Help is recognised even though no store is named, which would otherwise be an error.
    EXPECT_TRUE(parse_options({"--help"}, env.fn()).help);
    EXPECT_NE(err({"--db", "x", "--behind-proxy", "--trusted-proxy", "proxy.example"}), "");
    EXPECT_NE(err({"--db", "x", "--trusted-proxy", "10.0.0.5"}), "");  // without --behind-proxy
}

TEST(CloudOptions, TrustedProxies) {
    Env env;
    ParsedOptions p = parse_options({"--db", "x", "--behind-proxy", "--trusted-proxy", "10.0.0.5",
                                     "--trusted-proxy=fd00::7"},
                                    env.fn());
    ASSERT_EQ(p.error, "");
    // The option may be repeated, in either spelling, and each use adds to the list in the order
    // given.
    EXPECT_EQ(p.options.trusted_proxies, (std::vector<std::string>{"10.0.0.5", "fd00::7"}));
}

TEST(CloudProxy, OnlyTheProxysOwnCallsNameTheClient) {
    struct Case {
        std::vector<std::string> proxies;
        std::string peer;
        bool trusted;
    };
    const Case cases[] = {
        {{}, "127.0.0.1", true},
        {{}, "127.8.9.10", true},
        {{}, "::1", true},
        {{}, "::ffff:127.0.0.1", true},
        {{}, "10.0.0.5", false},
        {{}, "not an address", false},
        {{"10.0.0.5"}, "10.0.0.5", true},
        {{"10.0.0.5"}, "::ffff:10.0.0.5", true},
        {{"10.0.0.5"}, "127.0.0.1", false},  // naming a proxy ends the loopback default
        {{"10.0.0.5", "fd00::7"}, "fd00:0::7", true},
        {{"10.0.0.5"}, "10.0.0.50", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrustedProxies(c.proxies).trusts(c.peer), c.trusted) << c.peer;
    }
    // A host name is refused when the list is built, not at the first call that would need it.
    EXPECT_THROW(TrustedProxies({"proxy.example"}), std::invalid_argument);

    // The last entry is the one taken, since earlier ones may have come with the request and say
    // whatever the caller wrote. If the last is not an address, the result is empty and no earlier
    // entry is used instead.
    EXPECT_EQ(forwarded_client("203.0.113.9, 10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(forwarded_client(" 2001:db8::1 "), "2001:db8::1");
    // The proxy appends the address it saw; anything else is not one.
    EXPECT_EQ(forwarded_client("10.0.0.1, somewhere"), std::nullopt);
    EXPECT_EQ(forwarded_client(""), std::nullopt);
}

}  // namespace
}  // namespace velmora::cloud
