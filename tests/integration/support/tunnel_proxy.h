// An HTTP proxy for tests that only opens tunnels (CONNECT, which libcurl asks for when it is
// told to connect to another address): it checks basic proxy authentication against one user
// and password, then relays the tunnel's bytes to 127.0.0.1:<target_port> whatever host the
// client names. It listens on a free port of 127.0.0.1 and stops with its object.
// Thread-safe: the counters may be read while tunnels run.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace obv::it {

class TunnelProxy {
 public:
  TunnelProxy(int target_port, const std::string& user, const std::string& password);
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  int port() const { return port_; }
  int tunnels() const { return tunnels_.load(); }  // opened with the right credentials
  int refused() const { return refused_.load(); }  // answered 407 or 405

 private:
  void Accept();
  void Serve(int fd);

  const int target_port_;
  const std::string expected_auth_;  // "Basic <base64 of user:password>"
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> tunnels_{0}, refused_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::set<int> open_fds_;            // guarded by mu_: shut down at the stop
};

}  // namespace obv::it
