// Memory of a first pull against the size of the shop's history. Each run
// seeds a stand-in service database of its own, starts the service in its own
// process and a probe in another that pulls everything through the sync
// engine; the counters are the probe's resident memory before the pull and
// its peak above that, so a pull that holds the whole history shows here.
//   BM_PullMemory/N   a first pull of N events (customers, documents, lines,
//                     a tenth of the documents and customers deleted)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud/service.h"

using namespace velmora;

namespace {

const char* const kUser = "bench";
const char* const kPassword = "bench-pass";

std::filesystem::path temp_dir(const char* prefix) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

// The company through the service, then its events straight into the file:
// pushing a million events one call at a time would take longer than the pull.
// The lines a full pull of the history stores: two per document kept.
int kept_lines(int events) {
    const int groups = events * 10 / 42;
    return 2 * (groups - (groups + 9) / 10);
}

void seed_service_db(const std::string& path, int events) {
    {
        cloud::ServiceConfig sc;
        sc.db_path = path;
        cloud::Service service(sc);
        service.create_company(kUser, kPassword, "Bench Shop");
    }
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    const std::int64_t company =
        db.execAndGet("SELECT id FROM companies WHERE username = 'bench'").getInt64();
    SQLite::Transaction txn(db);
    SQLite::Statement ins(db,
                          "INSERT INTO events (company, seq, event_id, device_id, entity, action, "
                          "payload, created_at) VALUES (?1, ?2, ?3, 'DESKTOP-SEED', ?4, ?6, ?5, "
                          "'2024-05-01T08:00:00Z')");
    std::int64_t seq = 0;
    auto add = [&](const std::string& id, const char* entity, const std::string& payload,
                   const char* action = "upsert") {
        ins.reset();
        ins.bind(6, action);
        ins.bind(1, company);
        ins.bind(2, ++seq);
        ins.bind(3, id);
        ins.bind(4, entity);
        ins.bind(5, payload);
        ins.exec();
    };
    // A tenth of the documents and of the customers are deleted again, each
    // right after its own events, as a shop's history has them.
    for (int g = 0; g < events * 10 / 42; ++g) {
        const std::string n = std::to_string(g);
        const std::string cid = "cust-" + n, iid = "inv-" + n;
        add("c-" + n, "customer",
            R"({"customer_id":")" + cid + R"(","first_name":"FIRST)" + n +
                R"(","last_name":"LAST","phone":"8055550142","city":"VENTURA"})");
        add("i-" + n, "invoice",
            R"({"invoice_id":")" + iid + R"(","invoice_number":)" + std::to_string(g + 1) +
                R"(,"customer_id":")" + cid + R"(","customer_name":"FIRST)" + n +
                R"( LAST","invoice_date":"2024-05-01","amount_cents":5999,"payment_method":"CASH","status":"PAID","finalized":true})");
        for (int k = 0; k < 2; ++k)
            add("l" + std::to_string(k) + "-" + n, "invoice_item",
                R"({"item_id":")" + iid + "-item-" + std::to_string(k) + R"(","invoice_id":")" + iid +
                    R"(","name":"Smog Test","price":2999,"discount":0})");
        if (g % 10 == 0) add("di-" + n, "invoice", R"({"invoice_id":")" + iid + R"("})", "delete");
        if (g % 10 == 5) add("dc-" + n, "customer", R"({"customer_id":")" + cid + R"("})", "delete");
    }
    SQLite::Statement last(db, "UPDATE companies SET last_seq = ?1 WHERE id = ?2");
    last.bind(1, seq);
    last.bind(2, company);
    last.exec();
    txn.commit();
}

// The stand-in service in a child process on a free loopback port.
struct ServiceProcess {
    pid_t pid = -1;
    std::string base_url;
    explicit ServiceProcess(const std::string& db) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(VELMORA_CLOUD_EXE, VELMORA_CLOUD_EXE, "--db", db.c_str(), "--port", "0", "--quiet",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[512];
        while (f && std::fgets(line, sizeof line, f)) {
            const std::string s = line;
            const auto at = s.find("http://");
            if (s.find("listening on") != std::string::npos && at != std::string::npos) {
                base_url = s.substr(at, s.find(' ', at) - at);
                break;
            }
        }
        // The pipe stays open to the end so the service never writes into a closed one.
        pipe_ = f;
        if (base_url.empty()) throw std::runtime_error("the service did not start");
    }
    ~ServiceProcess() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (pipe_) std::fclose(pipe_);
    }
    FILE* pipe_ = nullptr;
};

struct ProbeResult {
    long idle_kb = -1, peak_kb = -1;
    double seconds = 0;
    long long lines = -1;
};

ProbeResult run_probe(const std::string& base_url, const std::filesystem::path& dir) {
    const std::string cmd = std::string(VELMORA_PULL_PROBE_EXE) + " '" + base_url + "' " + kUser +
                            " " + kPassword + " '" + dir.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("probe not started");
    ProbeResult r;
    const int got = std::fscanf(p, "idle_kb %ld peak_kb %ld seconds %lf lines %lld", &r.idle_kb,
                                &r.peak_kb, &r.seconds, &r.lines);
    const int status = pclose(p);
    if (got != 4 || status != 0) throw std::runtime_error("probe failed");
    return r;
}

void BM_PullMemory(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    const auto dir = temp_dir("velmora-pull-memory-");
    try {
        seed_service_db((dir / "cloud.db").string(), events);
        ServiceProcess service((dir / "cloud.db").string());
        ProbeResult r;
        for (auto _ : state) {
            state.PauseTiming();
            const auto desk = dir / ("desk-" + std::to_string(state.iterations()));
            state.ResumeTiming();
            r = run_probe(service.base_url, desk);
            state.SetIterationTime(r.seconds);
            if (r.lines != kept_lines(events)) state.SkipWithError("not every line stored");
        }
        state.counters["idle_MB"] = r.idle_kb / 1024.0;
        state.counters["peak_above_idle_MB"] = (r.peak_kb - r.idle_kb) / 1024.0;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.SetItemsProcessed(state.iterations() * events);
}

}  // namespace

BENCHMARK(BM_PullMemory)->Arg(10000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

BENCHMARK_MAIN();
