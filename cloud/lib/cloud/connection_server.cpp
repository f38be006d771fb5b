#include "cloud/connection_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <thread>

namespace velmora::cloud {

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool t_close_after_answer = false;
thread_local bool t_body_cut_off = false;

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
// reads request lines a byte at a time) and bounded by a deadline and by
// what one request may take.
class DeadlineStream : public httplib::Stream {
  public:
    DeadlineStream(int sock, int read_seconds, int write_seconds)
        : sock_(sock), read_ms_(read_seconds * 1000LL), write_ms_(write_seconds * 1000LL) {}

    void start_request(Clock::time_point deadline) {
        deadline_ = deadline;
        budget_ = std::numeric_limits<std::size_t>::max();
        cut_off_ = false;
    }

    enum class Head { Whole, TooLarge, Missing };
    // Reads until the buffer holds the request's line and headers (up to
    // the empty line), at most `max_bytes` and `max_lines` lines of them.
    // Whole: `bytes` is their length.
    Head read_head(std::size_t max_bytes, int max_lines, std::size_t& bytes) {
        // Offsets from pos_: fill() may move what is buffered to the front.
        std::size_t searched = 0;
        for (;;) {
            // The library ends the headers at the first line that is only
            // CR LF (a line ending in a bare LF is skipped).
            const std::size_t from = pos_ + (searched > 2 ? searched - 2 : 0);
            const std::size_t end = buf_.find("\n\r\n", from);
            const std::size_t upto = end == std::string::npos ? buf_.size() : end + 3;
            const auto lines = std::count(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                          buf_.begin() + static_cast<std::ptrdiff_t>(upto), '\n');
            if (upto - pos_ > max_bytes || lines > max_lines + 2) return Head::TooLarge;
            if (end != std::string::npos) {
                bytes = upto - pos_;
                return Head::Whole;
            }
            searched = buf_.size() - pos_;
            if (!fill()) return Head::Missing;
        }
    }

    // From here on, this request may read `n` more bytes.
    void limit_reads(std::size_t n) { budget_ = n; }
    bool cut_off() const { return cut_off_; }

    bool is_readable() const override {
        return pos_ < buf_.size() || wait_ready(sock_, POLLIN, read_wait_ms());
    }
    bool is_writable() const override { return wait_ready(sock_, POLLOUT, write_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        if (budget_ == 0) {
            cut_off_ = true;
            t_body_cut_off = true;
            return -1;
        }
        if (pos_ == buf_.size() && !fill()) return -1;
        std::size_t n = std::min({size, buf_.size() - pos_, budget_});
        std::copy(buf_.data() + pos_, buf_.data() + pos_ + n, ptr);
        pos_ += n;
        budget_ -= n;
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

    bool has_buffered() const { return pos_ < buf_.size(); }

  private:
    long long read_wait_ms() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        return std::max(0LL, std::min<long long>(read_ms_, left.count()));
    }

    // Appends what the socket has to the buffer; false on time-out, close
    // or error.
    bool fill() {
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        } else if (pos_ > 65536) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        if (!wait_ready(sock_, POLLIN, read_wait_ms())) return false;
        char chunk[16384];
        ssize_t n;
        do {
            n = ::recv(sock_, chunk, sizeof chunk, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int sock_;
    long long read_ms_;
    long long write_ms_;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::string buf_;
    std::size_t pos_ = 0;
    std::size_t budget_ = std::numeric_limits<std::size_t>::max();
    bool cut_off_ = false;
};

// Sends a whole short answer on a connection that is about to close.
void send_refusal(int sock, int status, const char* reason, const std::string& message,
                  bool wait) {
    std::string body = "{\"error\":\"" + message + "\",\"success\":false}";
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // A refusal at accept never waits on a client that does not read.
    const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
    std::size_t sent = 0;
    while (sent < answer.size()) {
        if (wait && !wait_ready(sock, POLLOUT, 2000)) return;
        ssize_t n = ::send(sock, answer.data() + sent, answer.size() - sent, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Closing with unread data would reset the connection and could destroy
// the answer on its way: end the sending side, then take (briefly) what
// the client still sends.
void drain_and_close(int sock) {
    ::shutdown(sock, SHUT_WR);
    char sink[16384];
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until && wait_ready(sock, POLLIN, 200)) {
        if (::recv(sock, sink, sizeof sink, 0) <= 0) break;
    }
}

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

ConnectionServer::~ConnectionServer() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::close(s);
}

void ConnectionServer::widen_listen_queue(int n) {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, n);
}

void ConnectionServer::close_after_answer() {
    t_close_after_answer = true;
}

bool ConnectionServer::body_cut_off() {
    return t_body_cut_off;
}

bool ConnectionServer::admit(const std::string& address) {
    std::lock_guard<std::mutex> lock(open_mu_);
    if (open_total_ >= std::max(1, limits_.workers) + std::max(0, limits_.waiting)) return false;
    int& mine = open_by_address_[address];
    if (!behind_proxy_ && limits_.per_address > 0 && mine >= limits_.per_address) {
        if (mine == 0) open_by_address_.erase(address);
        return false;
    }
    ++mine;
    ++open_total_;
    return true;
}

void ConnectionServer::leave(const std::string& address) {
    std::lock_guard<std::mutex> lock(open_mu_);
    --open_total_;
    auto it = open_by_address_.find(address);
    if (it != open_by_address_.end() && --it->second <= 0) open_by_address_.erase(it);
}

bool ConnectionServer::serve() {
    const socket_t listener = svr_sock_;
    if (listener == INVALID_SOCKET) return false;
    running_ = true;
    bool ok = true;
    {
        // Workers are the library's pool; what waits for them is bounded by
        // admit(), so its queue stays bounded too.
        httplib::ThreadPool pool(static_cast<std::size_t>(std::max(1, limits_.workers)));
        while (!stopping_) {
            // Woken at least every 100 ms to see stop().
            if (!wait_ready(listener, POLLIN, 100)) continue;
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            int sock = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
            if (sock < 0) {
                if (stopping_) break;
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED ||
                    errno == EPROTO) {
                    continue;
                }
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: connections already open end soon.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                ok = false;
                break;
            }
            std::string ip;
            int port = 0;
            address_of(addr, len, ip, port);
            if (!admit(ip)) {
                send_refusal(sock, 503, "Service Unavailable",
                             "too many connections from this address", false);
                ::close(sock);
                continue;
            }
            pool.enqueue([this, sock, ip] {
                process_and_close_socket(sock);
                leave(ip);
            });
        }
        pool.shutdown();
    }
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::close(s);
    running_ = false;
    return ok;
}

void ConnectionServer::stop() {
    stopping_ = true;
}

bool ConnectionServer::process_and_close_socket(socket_t sock) {
    DeadlineStream strm(sock, read_seconds_, write_seconds_);
    bool ret = false;
    bool refused_unread = false;
    for (int left = keep_alive_requests_; left > 0 && !stopping_; --left) {
        // An idle connection waits for its next request at most this long
        // (and not at all once the server stops).
        if (!strm.has_buffered()) {
            const auto until = Clock::now() + std::chrono::seconds(keep_alive_seconds_);
            bool ready = false;
            while (!ready && !stopping_ && Clock::now() < until) {
                ready = wait_ready(sock, POLLIN, 100);
            }
            if (!ready) break;
        }
        strm.start_request(Clock::now() + std::chrono::seconds(request_seconds_));
        // The header block is bounded before the library parses it (it
        // would take any number of header lines).
        std::size_t head = 0;
        const auto got = strm.read_head(limits_.header_bytes, limits_.header_lines, head);
        if (got == DeadlineStream::Head::Missing) break;
        if (got == DeadlineStream::Head::TooLarge) {
            send_refusal(sock, 431, "Request Header Fields Too Large",
                         "request headers too large (at most " +
                             std::to_string(limits_.header_lines) + " lines, " +
                             std::to_string(limits_.header_bytes) + " bytes)",
                         true);
            refused_unread = true;
            break;
        }
        strm.limit_reads(head + limits_.body_wire_bytes);
        bool closed = false;
        t_close_after_answer = false;
        t_body_cut_off = false;
        ret = process_request(strm, left == 1, closed,
                              behind_proxy_ ? std::function<void(httplib::Request&)>(
                                                  [this](httplib::Request& req) {
                                                      take_forwarded_address(req, proxies_);
                                                  })
                                            : nullptr);
        t_body_cut_off = false;
        if (t_close_after_answer) refused_unread = true;
        if (!ret || closed || t_close_after_answer || strm.cut_off()) break;
    }
    t_close_after_answer = false;
    if (refused_unread) drain_and_close(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

}  // namespace velmora::cloud
