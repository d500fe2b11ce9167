// The HTTP server's request reader on any bytes: one connection's input sent to the real
// server on 127.0.0.1, its sending side then closed, and the answer read. The server must
// never crash, and whatever it answers starts with a status line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "exporter/http_endpoints.h"
#include "exporter/http_server.h"
#include "fuzz_support.h"

namespace {

using namespace obv::exporter;

// Served for the whole run: the health answers and a route that reads parameters, headers and
// the body.
HttpServer& Server() {
  static std::stop_source stop;
  static Endpoints* endpoints = [] {
    auto* e = new Endpoints(stop.get_token());
    e->AddRoute({"/echo", [](const HttpRequest& req, HttpResponse& res) {
                   res.Set(req.method + " " + req.path + " " + req.Param("a") + " " +
                               req.Header("x-a") + " " + std::to_string(req.body.size()),
                           "text/plain");
                 }});
    return e;
  }();
  static HttpServer* server = [] {
    HttpServerOptions options;
    options.host = "127.0.0.1";
    options.limits.watch_period = std::chrono::milliseconds(2);
    auto* s = new HttpServer(options, endpoints->Router());
    obv::fuzz::Check(s->Start().has_value(), "the server starts");
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = Server().port();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  obv::fuzz::Check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0,
                   "the server accepts");
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The server closes a connection whose client has left within a watchdog period.
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  obv::fuzz::Check(out.empty() || out.starts_with("HTTP/1.1 "), "an answer starts with a status");
  return 0;
}
