#pragma once
// A small HTTP stand-in on a free loopback port for the public look-ups.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace velmora::entry::testing {

class StubHttp {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Register routes before start().
    void get(const std::string& pattern, Handler h) {
        srv_.Get(pattern, [this, h = std::move(h)](const httplib::Request& q, httplib::Response& r) {
            ++calls_;
            h(q, r);
        });
    }
    void start() {
        port_ = srv_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StubHttp() {
        srv_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int calls() const { return calls_; }

    // A loopback address where nothing answers.
    static std::string dead_base() {
        // A port taken and given back without listening: connections are refused.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }

private:
    httplib::Server srv_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> calls_{0};
};

}  // namespace velmora::entry::testing
