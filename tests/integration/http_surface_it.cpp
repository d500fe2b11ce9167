// The exporter's HTTP server under attack, as an outsider runs it: slow heads and idle sockets
// do not keep "/health" from answering, huge bodies are refused without being read, and a stop
// ends the process in time whatever the clients do.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/process.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads until the connection closes, timeout passes or the text holds `until`.
std::string Read(int fd, Clock::time_point deadline, const std::string& until) {
  std::string out;
  char buf[4096];
  while (out.find(until) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// "/health" on a new connection: the time to its whole answer, or nullopt without one in 3 s.
std::optional<std::chrono::milliseconds> AskHealth(int port) {
  const auto start = Clock::now();
  const int fd = ConnectLoopback(port);
  if (fd < 0) return std::nullopt;
  const std::string ask = "GET /health HTTP/1.1\r\nHost: it\r\nConnection: close\r\n\r\n";
  std::string out;
  if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
    out = Read(fd, start + 3s, "\r\n\r\nok");
  }
  ::close(fd);
  if (!out.starts_with("HTTP/1.1 200 ") || !out.ends_with("\r\n\r\nok")) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

long VmRssKb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Holds n connections to port open; slow ones send a header line every 2 s and never end their
// head. A connection the server closes is opened again.
class Attackers {
 public:
  Attackers(int port, size_t n, bool slow)
      : thread_([this, port, n, slow](std::stop_token stop) { Run(stop, port, n, slow); }) {}

  std::atomic<size_t> reopened{0};

 private:
  void Run(const std::stop_token& stop, int port, size_t n, bool slow) {
    std::vector<int> fds(n, -1);
    auto next_line = Clock::now();
    while (!stop.stop_requested()) {
      const bool send_line = slow && Clock::now() >= next_line;
      if (send_line) next_line = Clock::now() + 2s;
      for (int& fd : fds) {
        if (fd >= 0) {
          // Closed by the server: readable with nothing to read.
          pollfd p{fd, POLLIN, 0};
          char c;
          if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
            ::close(fd);
            fd = -1;
            ++reopened;
          }
        }
        if (fd < 0) {
          fd = ConnectLoopback(port);
          if (fd >= 0 && slow) ::send(fd, "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL);
        }
        if (fd >= 0 && send_line) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(100ms);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::jthread thread_;
};

// Sends a 100 MB body to the symbol lookup and returns the answer's status line.
std::string SendHugeBody(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "<no connection>";
  constexpr size_t kSize = 100 << 20;
  const std::string head = fmt::format(
      "POST /debug/pprof/sym HTTP/1.1\r\nHost: it\r\nContent-Length: {}\r\n\r\n", kSize);
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk(1 << 20, '1');
  std::string out;
  const auto deadline = Clock::now() + 20s;
  for (size_t sent = 0; sent < kSize && Clock::now() < deadline;) {
    pollfd p[1] = {{fd, POLLOUT | POLLIN, 0}};
    if (::poll(p, 1, 100) <= 0) continue;
    if (p[0].revents & POLLIN) break;  // answered
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  out = Read(fd, Clock::now() + 5s, "\r\n");
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

TEST(HttpSurface, HoldsUnderSlowIdleAndHugeClientsAndStopsInTime) {
  ScratchDir dir;
  const int port = FreePort();
  dir.Write("run/configs/product.yml", fmt::format(R"(serverconf:
  port: {}
  log_dest: 1
  no_savepoint: true
credential: {{user_id: '1', access_key: AKIDEXAMPLE1, access_secret: secret-1}}
cloud: {{scheme: http, connect_to: "127.0.0.1:1"}}
)",
                                                   port));
  auto exporter = LaunchExporter(dir);
  const auto out = [&] { return ReadWholeFile(dir.File("run/exporter.out")); };
  ASSERT_TRUE(WaitUntil([&] { return AskHealth(port).has_value(); }, 20s)) << out();
  const long rss_before = VmRssKb(exporter->pid());

  Attackers slow(port, 64, true);
  Attackers idle(port, 200, false);
  std::this_thread::sleep_for(1s);  // every attacker connected

  // "/health" every 200 ms while the attack goes on, 8 huge bodies in the middle of it.
  std::atomic<long> rss_peak{rss_before};
  std::jthread rss_watch([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      rss_peak = std::max(rss_peak.load(), VmRssKb(exporter->pid()));
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<std::string> statuses(8);
  std::vector<std::jthread> huge;
  std::chrono::milliseconds slowest{0};
  size_t asked = 0;
  const auto attack_end = Clock::now() + 14s;
  while (Clock::now() < attack_end) {
    if (asked == 10) {
      for (size_t i = 0; i < statuses.size(); ++i) {
        huge.emplace_back([&, i] { statuses[i] = SendHugeBody(port); });
      }
    }
    const auto took = AskHealth(port);
    ++asked;
    ASSERT_TRUE(took.has_value()) << "ask " << asked;
    EXPECT_LT(*took, 1s) << "ask " << asked;
    slowest = std::max(slowest, *took);
    std::this_thread::sleep_for(200ms);
  }
  for (auto& t : huge) t.join();
  for (const auto& s : statuses) EXPECT_EQ(s, "HTTP/1.1 413 Content Too Large");
  const long grown_kb = rss_peak - rss_before;
  EXPECT_LT(grown_kb, 50 * 1024);
  // Slow heads were cut at their deadline and idle sockets at the idle limit, then came back.
  EXPECT_GE(slow.reopened, 64u);
  EXPECT_GE(idle.reopened, 200u);

  // A stop while the attackers are still at it.
  const auto stop_at = Clock::now();
  exporter->Signal(SIGTERM);
  const auto status = exporter->Wait(10s);
  const auto stop_took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_at);
  ASSERT_TRUE(status.has_value()) << out();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(stop_took, 5s);
  const std::string log = out();
  size_t pos = 0;
  for (const char* line :
       {"----- rcv stop siganl", "----- set stop flag", "----- all routine stop done",
        "close signal caught", "shutdown server normal", "PID:"}) {
    const size_t at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    pos = at;
  }
  // The serving thread says this beside the stop routine's last lines, in either order.
  const size_t closed = log.find("Server closed under request");
  EXPECT_TRUE(closed != std::string::npos && closed > log.find("close signal caught")) << log;
  std::cout << fmt::format(
      "health asked {} times, slowest {} ms; VmRSS grew {} KiB under 8 x 100 MB bodies; stop "
      "took {} ms\n",
      asked, slowest.count(), grown_kb, stop_took.count());
}

}  // namespace
}  // namespace obv::it
