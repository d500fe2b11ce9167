#include "exporter/http_server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace obv::exporter {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Methods the library routes to handlers; every other one is served as GET.
constexpr std::string_view kRoutedMethods[] = {"GET",    "HEAD",    "POST", "PUT",
                                               "DELETE", "OPTIONS", "PATCH"};
// Longer first words are not methods; the library answers them 400.
constexpr size_t kMaxMethodLength = 64;
// How often an idle connection looks whether the server is stopping.
constexpr milliseconds kStopPoll{50};
// Draining what a client still sends ends after this much, or after this long without data.
constexpr size_t kDrainMax = 64 << 20;
constexpr milliseconds kDrainQuiet{1000};

// A token character of a method name.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

milliseconds ToMillis(time_t sec, time_t usec) {
  return milliseconds(static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000);
}

// Binds a socket of host's family to port (nothing listens); 0 or the error number.
int TryBind(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int err = 0;
  if (v6) {
    int off = 0;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      err = errno;
    }
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) err = errno;
  }
  ::close(fd);
  return err;
}

// One accepted connection as the library reads and writes it. Bytes read ahead stay buffered
// for the next request on the connection.
class Connection final : public httplib::Stream {
 public:
  Connection(socket_t sock, milliseconds read_timeout, milliseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override { return pos_ < buf_.size() || Wait(POLLIN, read_timeout_); }
  bool is_writable() const override { return Wait(POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      const ssize_t n = Fill();
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!Wait(POLLOUT, write_timeout_)) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Waits up to idle for the next request, giving up early once stopping() is true, then
  // turns its method into GET when the library would not route it. last tells that the request
  // is to be the connection's last: its method was turned (its body stays unread) or is no
  // method at all. False when no request came.
  template <typename Stopping>
  bool NextRequest(milliseconds idle, const Stopping& stopping, bool& last) {
    last = false;
    if (pos_ == buf_.size()) {
      const auto deadline = Clock::now() + idle;
      while (!Wait(POLLIN, kStopPoll)) {
        if (stopping() || Clock::now() >= deadline) return false;
      }
      if (stopping()) return false;
    }
    size_t end;
    while ((end = std::string_view(buf_).find_first_of(" \r\n", pos_)) == std::string::npos) {
      if (buf_.size() - pos_ > kMaxMethodLength || Fill() <= 0) {
        last = true;
        return pos_ < buf_.size();
      }
    }
    const std::string_view method(buf_.data() + pos_, end - pos_);
    if (std::find(std::begin(kRoutedMethods), std::end(kRoutedMethods), method) !=
        std::end(kRoutedMethods)) {
      return true;
    }
    last = true;
    if (!method.empty() && method.size() <= kMaxMethodLength &&
        std::all_of(method.begin(), method.end(), IsTokenChar)) {
      buf_.replace(pos_, method.size(), "GET");
    }
    return true;
  }

  // Ends the sending side and drops what the client still sends (the body of a request
  // answered without reading it), so that closing does not reset the connection before the
  // client has read the answer. Ends at the end of the stream, after kDrainMax bytes, after
  // kDrainQuiet without data, or once stopping() is true.
  template <typename Stopping>
  void Drain(const Stopping& stopping) {
    ::shutdown(sock_, SHUT_WR);
    size_t total = 0;
    auto quiet_until = Clock::now() + kDrainQuiet;
    char chunk[16384];
    while (total < kDrainMax && !stopping()) {
      if (!Wait(POLLIN, kStopPoll)) {
        if (Clock::now() >= quiet_until) return;
        continue;
      }
      const ssize_t n = ::recv(sock_, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      total += static_cast<size_t>(n);
      quiet_until = Clock::now() + kDrainQuiet;
    }
  }

 private:
  // Appends what the socket has to the buffer: the bytes read, 0 at the end of the stream,
  // -1 on an error or after the read time-out.
  ssize_t Fill() {
    if (!Wait(POLLIN, read_timeout_)) return -1;
    char chunk[4096];
    ssize_t n;
    do {
      n = ::recv(sock_, chunk, sizeof(chunk), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
    return n;
  }

  bool Wait(short events, milliseconds timeout) const {
    pollfd p{sock_, events, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }

  template <typename Query>
  void Address(Query query, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (query(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv,
                      sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  socket_t sock_;
  milliseconds read_timeout_;
  milliseconds write_timeout_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

std::string ListenHost() { return TryBind("::", 0) == 0 ? "::" : "0.0.0.0"; }

std::string ListenError(const std::string& host, int port) {
  if (port <= 0 || port > 65535) return fmt::format("listen tcp: address {}: invalid port", port);
  const int err = TryBind(host, port);
  return fmt::format("listen tcp :{}: bind: {}", port, std::strerror(err ? err : EADDRINUSE));
}

HttpServer::HttpServer() {
  set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    // Dual stack whatever the system's default; an IPv4 socket refuses this harmlessly.
    int off = 0;
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  });
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  Connection conn(sock, ToMillis(read_timeout_sec_, read_timeout_usec_),
                  ToMillis(write_timeout_sec_, write_timeout_usec_));
  const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    bool last = false;
    if (!conn.NextRequest(milliseconds(keep_alive_timeout_sec_ * 1000), stopping, last)) break;
    bool closed = false;
    ok = process_request(conn, last || left == 1, closed, nullptr);
    if (last && ok) conn.Drain(stopping);
    if (!ok || closed || last) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace obv::exporter
