// Test servers on 127.0.0.1 with a port of their own (cpp-httplib), and a record of what they
// received. Stopped on destruction.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/tools/mutex.h"

namespace obv::testing {

template <typename S = httplib::Server>
class LocalServer {
 public:
  template <typename... A>
  explicit LocalServer(A&&... a) : server_(std::forward<A>(a)...) {
    // One request per connection unless a test asks for reuse: stopping then never waits for
    // an idle keep-alive connection.
    server_.set_keep_alive_max_count(1);
  }
  ~LocalServer() { Stop(); }
  S& server() { return server_; }
  // Binds (the socket listens from here on) and serves on a thread of its own.
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  S server_;
  int port_ = 0;
  std::thread thread_;
};

// What a server received, in order.
class Seen {
 public:
  void Add(const httplib::Request& r) {
    tools::MutexLock l(mu_);
    requests_.push_back(r);
  }
  std::vector<httplib::Request> All() const {
    tools::MutexLock l(mu_);
    return requests_;
  }
  httplib::Request Last() const {
    tools::MutexLock l(mu_);
    return requests_.empty() ? httplib::Request{} : requests_.back();
  }
  size_t Count() const {
    tools::MutexLock l(mu_);
    return requests_.size();
  }

 private:
  mutable tools::Mutex mu_;
  std::vector<httplib::Request> requests_ ABSL_GUARDED_BY(mu_);
};

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace obv::testing
