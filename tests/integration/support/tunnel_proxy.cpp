/*
 * Accepts connections on one thread and serves each on a thread of its own, which reads the
 * request head, checks method and credentials, connects to the target port and copies bytes both
 * ways until either side ends. The threads share the set of open sockets under mu_. The destructor
 * relies on that set: it shuts the sockets down to wake workers blocked in recv or poll, then
 * joins them.
 */
#include "support/tunnel_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/process.h"

namespace obv::it {
namespace {

// Packs three bytes into 24 bits and writes them as four 6-bit letters, with "=" for missing
// bytes: "a:b" gives "YTpi" and "ab" gives "YWI=".
std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
    // whole test process. send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The value of header name in head (without case), empty when absent.
std::string HeaderValue(const std::string& head, const std::string& name) {
  // Starting at the first line break skips the request line.
  for (size_t line = head.find("\r\n"); line != std::string::npos;) {
    const size_t start = line + 2;
    const size_t end = head.find("\r\n", start);
    // Serve cuts the head before its blank line, so the last header has no line break after it;
    // end is then npos, the text runs to the end of head and the loop stops.
    const std::string text = head.substr(start, end == std::string::npos ? end : end - start);
    if (text.size() > name.size() && text[name.size()] == ':' &&
        ::strncasecmp(text.c_str(), name.c_str(), name.size()) == 0) {
      const size_t value = text.find_first_not_of(' ', name.size() + 1);
      return value == std::string::npos ? std::string() : text.substr(value);
    }
    line = end;
  }
  return {};
}

}  // namespace

TunnelProxy::TunnelProxy(int target_port, const std::string& user, const std::string& password)
    : target_port_(target_port), expected_auth_("Basic " + Base64(user + ":" + password)) {
  port_ = FreePort();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("tunnel proxy cannot listen on port " + std::to_string(port_));
  }
  // Started last, so a constructor that throws leaves no thread running.
  acceptor_ = std::thread([this] { Accept(); });
}

TunnelProxy::~TunnelProxy() {
  // Set before the shutdown, so that the acceptor, woken by a failing accept4, sees that it must
  // return.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, no further worker can be added to the list swapped out below.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Only shut down here: each worker closes its own sockets in finish. The joins come after the
    // lock is released, because finish needs mu_.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void TunnelProxy::Accept() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || errno != EINTR) return;
      continue;
    }
    std::lock_guard lock(mu_);
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TunnelProxy::Serve(int client) {
  int upstream = -1;
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that the system has already given to something else.
  const auto finish = [&] {
    std::lock_guard lock(mu_);
    open_fds_.erase(client);
    ::close(client);
    if (upstream >= 0) {
      open_fds_.erase(upstream);
      ::close(upstream);
    }
  };
  std::string head;
  char buf[16384];
  // Gives up looking for the blank line once 16384 bytes have come; what was read is then judged
  // as the head.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < sizeof buf) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return finish();
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t end = head.find("\r\n\r\n");
  // Bytes the client sent right behind its head already belong to the tunnel and are forwarded
  // after the 200 answer.
  const std::string rest = end == std::string::npos ? std::string() : head.substr(end + 4);
  const auto refuse = [&](const char* answer) {
    ++refused_;
    SendAll(client, answer, std::string_view(answer).size());
    finish();
  };
  // The method is checked first, so a plain GET gets 405 whether or not it carries credentials.
  if (!head.starts_with("CONNECT ")) {
    return refuse(
        "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  if (HeaderValue(head.substr(0, end), "Proxy-Authorization") != expected_auth_) {
    return refuse(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"it\"\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n");
  }
  upstream = ConnectLoopback(target_port_);
  // A failed connection to the target counts neither as a tunnel nor as refused.
  if (upstream < 0) {
    const char* bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(client, bad, std::string_view(bad).size());
    return finish();
  }
  {
    std::lock_guard lock(mu_);
    open_fds_.insert(upstream);
    // Covers a stop that went through open_fds_ before this socket was in it; without this the
    // poll below could wait forever and block the destructor's join.
    if (stopping_) ::shutdown(upstream, SHUT_RDWR);
  }
  // Counted before the answer goes out, so a client that has its 200 finds itself in tunnels().
  ++tunnels_;
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!SendAll(client, ok.data(), ok.size()) || !SendAll(upstream, rest.data(), rest.size())) {
    return finish();
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool moved = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // Index 1 - i is the other side. End of stream or an error on either side ends both
      // directions.
      if (n <= 0 || !SendAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) {
        // Clears what the first side may have set in this round, so that the outer loop ends too.
        moved = false;
        break;
      }
      moved = true;
    }
    if (!moved) break;
  }
  finish();
}

}  // namespace obv::it
