// velmora-cloud beside slow clients, over real HTTP on loopback:
//   BM_CloudHealthBesideSlowClients, BM_CloudPushBesideSlowClients,
//   BM_CloudPushAndPullBesideSlowClients
//                              a health check, a one-document push, and a
//                              push with the pull after it, from 127.0.0.1
//                              while 200, 1,000 or 5,000 slow or idle
//                              connections from 127.0.0.2 are held open
//                              (or tried again as the service refuses them)
// (push and pull on each store: store_bench.cpp; several processes on one
// PostgreSQL database: processes_bench.cpp)
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_events.h"
#include "cloud/service.h"
#include "cloud/test_server.h"

namespace {

using namespace velmora::cloud::bench;
using velmora::cloud::TestServer;

// One shop that pushes beside the slow clients.
struct Fixture {
    TestServer server;
    std::string push_token;

    Fixture() {
        server.start();
        server.create_company("bench_push", "bench-pass", "Bench Push");
        push_token = server.service().login("bench_push", "bench-pass").at("token");
    }
};

Fixture* g_fixture = nullptr;

// Connections from one address (127.0.0.2) that hold the service's
// workers: half trickle a request a byte at a time, half are open and
// silent. A connection the service closes (refused, deadline, idle
// time-out) is opened again.
class SlowClients {
  public:
    SlowClients(int port, int count) : port_(port), conns_(static_cast<std::size_t>(count), -1) {
        for (std::size_t i = 0; i < conns_.size(); ++i) conns_[i] = open_one(i);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowClients() {
        done_ = true;
        thread_.join();
        for (int fd : conns_) {
            if (fd >= 0) ::close(fd);
        }
    }
    std::size_t held() const { return conns_.size(); }
    long long reopened() const { return reopened_; }

  private:
    int open_one(std::size_t i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        if (i % 2 == 0) ::send(fd, "P", 1, MSG_NOSIGNAL);
        return fd;
    }
    void run() {
        const std::string request = "OST /v1/sync/push HTTP/1.1\r\nHost: x\r\nX-Pad: ";
        std::size_t step = 0;
        while (!done_) {
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                int& fd = conns_[i];
                bool gone = fd < 0;
                if (!gone) {
                    pollfd p{fd, POLLIN, 0};
                    char c;
                    gone = ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
                }
                if (!gone && i % 2 == 0) {
                    char c = step < request.size() ? request[step] : 'x';
                    gone = ::send(fd, &c, 1, MSG_NOSIGNAL) != 1;
                }
                if (gone) {
                    if (fd >= 0) ::close(fd);
                    fd = open_one(i);
                    ++reopened_;
                }
            }
            ++step;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    int port_;
    std::vector<int> conns_;
    std::atomic<bool> done_{false};
    std::atomic<long long> reopened_{0};
    std::thread thread_;
};

// A health check on a new connection while the slow clients are held.
void BM_CloudHealthBesideSlowClients(benchmark::State& state) {
    Fixture& f = *g_fixture;
    SlowClients slow(f.server.port(), static_cast<int>(state.range(0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto _ : state) {
        httplib::Client cli("127.0.0.1", f.server.port());
        cli.set_read_timeout(10, 0);
        auto r = cli.Get("/v1/health");
        if (!r || r->status != 200) {
            state.SkipWithError("no health answer beside the slow clients");
            break;
        }
    }
    state.counters["slow_clients"] = static_cast<double>(slow.held());
}

// A desktop's push of one document on a new connection, likewise.
void BM_CloudPushBesideSlowClients(benchmark::State& state) {
    Fixture& f = *g_fixture;
    SlowClients slow(f.server.port(), static_cast<int>(state.range(0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    httplib::Headers headers{{"x-token", f.push_token}};
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        json events = json::array();
        add_document(events, "slow" + std::to_string(++round), 1, 0);
        std::string body = json{{"device_id", "DESKTOP-BENCH-SLOW"}, {"events", events}}.dump();
        state.ResumeTiming();
        httplib::Client cli("127.0.0.1", f.server.port());
        cli.set_read_timeout(10, 0);
        auto r = cli.Post("/v1/sync/push", headers, body, "application/json");
        if (!r || r->status != 200) {
            state.SkipWithError("no push answer beside the slow clients");
            break;
        }
    }
    state.counters["slow_clients"] = static_cast<double>(slow.held());
}

// A desktop's sync pass: its push of one document, then the pull of what
// came since its last one, on one new connection.
void BM_CloudPushAndPullBesideSlowClients(benchmark::State& state) {
    Fixture& f = *g_fixture;
    SlowClients slow(f.server.port(), static_cast<int>(state.range(0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    httplib::Headers headers{{"x-token", f.push_token}};
    static int round = 0;
    long long since = 0;
    for (auto _ : state) {
        state.PauseTiming();
        json events = json::array();
        add_document(events, "sync" + std::to_string(++round), 1, 0);
        std::string body = json{{"device_id", "DESKTOP-BENCH-PUSH"}, {"events", events}}.dump();
        const std::string pull = "/v1/sync/pull/DESKTOP-BENCH-PULL?since_seq=" +
                                 std::to_string(since);
        state.ResumeTiming();
        httplib::Client cli("127.0.0.1", f.server.port());
        cli.set_read_timeout(10, 0);
        auto r = cli.Post("/v1/sync/push", headers, body, "application/json");
        auto p = cli.Get(pull.c_str(), headers);
        if (!r || r->status != 200 || !p || p->status != 200) {
            state.SkipWithError("no push or pull answer beside the slow clients");
            break;
        }
        state.PauseTiming();
        since = json::parse(p->body).at("last_seq").get<long long>();
        state.ResumeTiming();
    }
    state.counters["slow_clients"] = static_cast<double>(slow.held());
}

// 5,000 only where the open-file limit leaves room for them (main raises
// the soft limit to the hard one).
void SlowClientCounts(benchmark::internal::Benchmark* b) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    for (long long n : {200LL, 1000LL, 5000LL}) {
        if (static_cast<rlim_t>(n) + 500 <= r.rlim_max) b->Arg(n);
    }
}

BENCHMARK(BM_CloudHealthBesideSlowClients)
    ->Apply(SlowClientCounts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CloudPushBesideSlowClients)
    ->Apply(SlowClientCounts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CloudPushAndPullBesideSlowClients)
    ->Apply(SlowClientCounts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // The slow clients and the service share this process's descriptors.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::unique_ptr<Fixture> fixture;
    try {
        fixture = std::make_unique<Fixture>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cloud bench setup failed: %s\n", e.what());
        return 1;
    }
    g_fixture = fixture.get();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fixture = nullptr;
    fixture.reset();
    return 0;
}
