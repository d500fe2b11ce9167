// The HTTP server's request reader on any bytes: one connection's input sent to the real
// server through a socket pair handed to it, its sending side then closed, and the answer read. The
// server must never crash, and whatever it answers starts with a status line.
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
  // One end of a socket pair is the client, the other is served like an accepted connection.
  int ends[2];
  obv::fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0,
                   "a socket pair");
  const int fd = ends[0];
  obv::fuzz::Check(Server().AddConnection(ends[1]), "the server takes the connection");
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
