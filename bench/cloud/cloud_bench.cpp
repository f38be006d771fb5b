// velmora-cloud beside slow clients, over real HTTP on loopback:
//   BM_CloudHealthBesideSlowClients, BM_CloudPushBesideSlowClients
//                              a health check and a one-document push while
//                              200 slow or idle connections are held open
// (push and pull on each store: store_bench.cpp; several processes on one
// PostgreSQL database: processes_bench.cpp)
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

// 200 connections from one address that hold the service's workers: half
// trickle a request a byte at a time, half are open and silent. A
// connection the service closes (deadline, idle time-out) is opened again.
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

constexpr int kSlowClients = 200;

// A health check on a new connection while the slow clients are held.
void BM_CloudHealthBesideSlowClients(benchmark::State& state) {
    Fixture& f = *g_fixture;
    SlowClients slow(f.server.port(), kSlowClients);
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
    state.counters["connections_held"] = static_cast<double>(slow.held());
}

// A desktop's push of one document on a new connection, likewise.
void BM_CloudPushBesideSlowClients(benchmark::State& state) {
    Fixture& f = *g_fixture;
    SlowClients slow(f.server.port(), kSlowClients);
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
    state.counters["connections_held"] = static_cast<double>(slow.held());
}

BENCHMARK(BM_CloudHealthBesideSlowClients)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CloudPushBesideSlowClients)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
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
