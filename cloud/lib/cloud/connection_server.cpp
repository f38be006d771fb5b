#include "cloud/connection_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora::cloud {

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool t_close_after_answer = false;

// Waits until `fd` is ready for `events`, at most `ms` milliseconds.
bool wait_ready(int fd, short events, long long ms) {
    if (ms < 0) ms = 0;
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

void address_of(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST] = "";
    char serv[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(serv);
    }
}

// A socket as the library's stream, read through a buffer (the library
// reads request lines a byte at a time) and bounded by a deadline.
class DeadlineStream : public httplib::Stream {
  public:
    DeadlineStream(int sock, int read_seconds, int write_seconds)
        : sock_(sock), read_ms_(read_seconds * 1000LL), write_ms_(write_seconds * 1000LL) {}

    void start_request(Clock::time_point deadline) { deadline_ = deadline; }

    bool is_readable() const override {
        return pos_ < len_ || wait_ready(sock_, POLLIN, read_wait_ms());
    }
    bool is_writable() const override { return wait_ready(sock_, POLLOUT, write_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == len_) {
            if (!wait_ready(sock_, POLLIN, read_wait_ms())) return -1;
            ssize_t n;
            do {
                n = ::recv(sock_, buf_, sizeof buf_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min(size, len_ - pos_);
        std::copy(buf_ + pos_, buf_ + pos_ + n, ptr);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            address_of(a, len, ip, port);
        }
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            address_of(a, len, ip, port);
        }
    }
    socket_t socket() const override { return sock_; }

    bool has_buffered() const { return pos_ < len_; }

  private:
    long long read_wait_ms() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        return std::max(0LL, std::min<long long>(read_ms_, left.count()));
    }

    int sock_;
    long long read_ms_;
    long long write_ms_;
    Clock::time_point deadline_ = Clock::time_point::max();
    char buf_[4096];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

void take_forwarded_address(httplib::Request& req, const TrustedProxies& proxies) {
    if (!proxies.trusts(req.remote_addr)) return;
    std::size_t n = req.get_header_value_count("X-Forwarded-For");
    if (n == 0) return;
    if (auto client = forwarded_client(req.get_header_value("X-Forwarded-For", n - 1))) {
        req.remote_addr = *client;
    }
}

}  // namespace

void ConnectionServer::set_timeouts(int read_seconds, int write_seconds, int keep_alive_seconds,
                                    int keep_alive_requests) {
    read_seconds_ = std::max(1, read_seconds);
    write_seconds_ = std::max(1, write_seconds);
    keep_alive_seconds_ = std::max(1, keep_alive_seconds);
    keep_alive_requests_ = std::max(1, keep_alive_requests);
    // The answers' Keep-Alive header names these.
    set_keep_alive_timeout(keep_alive_seconds_);
    set_keep_alive_max_count(static_cast<std::size_t>(keep_alive_requests_));
}

void ConnectionServer::widen_listen_queue(int n) {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, n);
}

void ConnectionServer::close_after_answer() {
    t_close_after_answer = true;
}

bool ConnectionServer::process_and_close_socket(socket_t sock) {
    DeadlineStream strm(sock, read_seconds_, write_seconds_);
    bool ret = false;
    for (int left = keep_alive_requests_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        // An idle connection waits for its next request at most this long
        // (and not at all once the server stops).
        if (!strm.has_buffered()) {
            const auto until = Clock::now() + std::chrono::seconds(keep_alive_seconds_);
            bool ready = false;
            while (!ready && svr_sock_ != INVALID_SOCKET && Clock::now() < until) {
                ready = wait_ready(sock, POLLIN, 100);
            }
            if (!ready) break;
        }
        strm.start_request(Clock::now() + std::chrono::seconds(request_seconds_));
        bool closed = false;
        t_close_after_answer = false;
        ret = process_request(strm, left == 1, closed,
                              behind_proxy_ ? std::function<void(httplib::Request&)>(
                                                  [this](httplib::Request& req) {
                                                      take_forwarded_address(req, proxies_);
                                                  })
                                            : nullptr);
        if (!ret || closed || t_close_after_answer) break;
    }
    const bool refused_unread = t_close_after_answer;
    t_close_after_answer = false;
    if (refused_unread) {
        // Closing with unread data would reset the connection and could
        // destroy the answer on its way: end the sending side, then take
        // (briefly) what the client still sends.
        ::shutdown(sock, SHUT_WR);
        char sink[16384];
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < until && wait_ready(sock, POLLIN, 200)) {
            if (::recv(sock, sink, sizeof sink, 0) <= 0) break;
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

}  // namespace velmora::cloud
