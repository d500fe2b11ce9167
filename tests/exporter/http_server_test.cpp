#include "exporter/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "exporter/http_endpoints.h"

namespace obv::exporter {
namespace {

// The health endpoints served on every address with a free port, until the test ends.
class Served {
 public:
  Served() : endpoints_(server_, stop_.get_token()) {
    port_ = server_.bind_to_any_port(ListenHost());
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) std::this_thread::yield();
  }
  ~Served() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  HttpServer server_;
  std::stop_source stop_;
  Endpoints endpoints_;
  int port_ = 0;
  std::thread thread_;
};

// Sends bytes to 127.0.0.1:port on a connection of its own and returns everything the server
// wrote until it closed the connection.
std::string Exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

TEST(HttpServer, EveryMethodOnEveryAddressGetsTheAnswerOfGet) {
  Served served;
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (ListenHost() == "::") hosts.push_back("::1");
  for (const auto& host : hosts) {
    httplib::Client client(host, served.port());
    for (const char* path : {"/", "/health", "/reload", "/metrics", "/no/such/path"}) {
      for (const char* method : {"GET", "POST", "DELETE", "PURGE", "TRACE", "MKCOL", "get"}) {
        httplib::Request req;
        req.method = method;
        req.path = path;
        const auto res = client.send(req);
        ASSERT_TRUE(res) << host << " " << method << " " << path;
        EXPECT_EQ(res->status, 200) << host << " " << method << " " << path;
        EXPECT_EQ(res->body, HealthAnswer(path)) << host << " " << method << " " << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
}

TEST(HttpServer, TurnedMethodsOnOneConnection) {
  Served served;
  // Requests sent together are answered in turn; the one whose method was turned is the last
  // on its connection, its body left unread.
  const std::string out = Exchange(served.port(),
                                   "GET /health HTTP/1.1\r\nHost: h\r\n\r\n"
                                   "PURGE /reload HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n"
                                   "hello"
                                   "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n");
  const size_t first = out.find("HTTP/1.1 200 OK\r\n");
  const size_t second = out.find("HTTP/1.1 200 OK\r\n", first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nok"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n/reload")) << out;
  EXPECT_NE(out.find("Connection: close\r\n", second), std::string::npos) << out;

  // Not a method at all: refused, the server goes on.
  EXPECT_TRUE(
      Exchange(served.port(), "G(T / HTTP/1.1\r\nHost: h\r\n\r\n").starts_with("HTTP/1.1 400 "));
  EXPECT_TRUE(
      Exchange(served.port(), "HEAD /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
          .starts_with("HTTP/1.1 200 OK\r\n"));
}

// A turned request's body larger than the socket buffers is left unread, and the client still
// reads the answer.
TEST(HttpServer, TurnedMethodWithALargeBody) {
  Served served;
  httplib::Client client("127.0.0.1", served.port());
  httplib::Request req;
  req.method = "PURGE";
  req.path = "/reload";
  req.body.assign(8 << 20, 'x');
  req.set_header("Content-Type", "text/plain");
  for (int i = 0; i < 3; ++i) {
    const auto res = client.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "/reload");
  }
}

TEST(HttpServer, APortTakenOnIpv4IsTakenOnEveryAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  HttpServer server;
  EXPECT_FALSE(server.bind_to_port(ListenHost(), port));
  EXPECT_EQ(ListenError(ListenHost(), port),
            "listen tcp :" + std::to_string(port) + ": bind: Address already in use");
  EXPECT_EQ(ListenError(ListenHost(), 70000), "listen tcp: address 70000: invalid port");
  ::close(fd);
}

}  // namespace
}  // namespace obv::exporter
