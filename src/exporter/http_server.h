// The HTTP server of the health, operator and profiling endpoints, on libmicrohttpd: one
// event-driven polling thread (epoll) serves every connection, so clients that wait or send
// slowly cost no thread. Every request method is passed to the router. It listens on every
// address (IPv6 "::" taking IPv4 too, or IPv4 alone on a machine without IPv6) unless an
// address is given.
//
// Bounds: a request's line and headers must arrive within head_timeout of the moment the
// connection starts waiting for it (a watchdog closes the connection otherwise, and closes one
// whose client has left before sending it or the body); a connection silent for idle_timeout is
// closed; at most max_connections at once; each connection reads into a pool of connection_memory
// bytes, so a request line or headers that do not fit get 414 or 431, as do more than max_headers
// headers; a body over max_body gets 413 without being read (a chunked one is cut off). An answer
// to a malformed request closes its connection.
//
// With a certificate and key it speaks HTTPS only (through GnuTLS); a client certificate is
// asked for, required and checked during the handshake as HttpTls says, so a client refused
// there gets no HTTP answer at all.
//
// Thread-safe: Start, Wait and Stop may be called from different threads; the router is called
// on the polling thread, and a long-running handler on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obv::exporter {

struct HttpRequest {
  std::string method;  // as sent: "get" stays "get"
  std::string target;  // the request target as sent
  std::string path;    // the target's path without the query; the absolute form reduced to it
  std::string query;   // the text after '?', undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For a long-running handler: requested when its client leaves or the server stops.
  std::stop_token stop;

  bool HasParam(std::string_view name) const;
  // The first value of a query parameter, decoded; "" when absent.
  std::string Param(std::string_view name) const;
  // A header's value (name in any case); "" when absent.
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  void Set(std::string content, std::string type) {
    body = std::move(content);
    content_type = std::move(type);
  }
};

// How one request is answered: run fills the response. A long-running one runs on a thread of
// its own while the connection waits; its request's stop token tells it to end early.
struct HttpHandler {
  std::function<void(const HttpRequest&, HttpResponse&)> run;
  bool long_running = false;
};
using HttpRouter = std::function<HttpHandler(const HttpRequest&)>;

struct HttpLimits {
  std::chrono::seconds head_timeout{10};
  std::chrono::seconds idle_timeout{10};
  unsigned max_connections = 1000;
  size_t connection_memory = 32 << 10;
  size_t max_headers = 100;
  size_t max_body = 1 << 20;
  int backlog = 1024;
  size_t max_long_running = 4;  // long handlers at once; more get 503
  // How long a stop lets requests in progress finish before it closes every connection.
  std::chrono::milliseconds stop_grace{2000};
  // How often the watchdog looks for clients that have left.
  std::chrono::milliseconds watch_period{250};
};

// HTTPS: the server's certificate (chain) and key, and what it asks of a client's certificate.
struct HttpTls {
  std::string cert_pem;  // empty: plain HTTP
  std::string key_pem;
  std::string client_ca_pem;  // CAs a client certificate must chain to when checked
  bool ask_client_cert = false;
  bool require_client_cert = false;  // no certificate: the handshake fails
  bool verify_client_cert = false;   // one given must chain to client_ca_pem, for client use
};

struct HttpServerOptions {
  std::string host;  // empty: every address
  int port = 0;      // 0: a free port (see HttpServer::port)
  HttpLimits limits;
  HttpTls tls;
};

// "::" when this machine can listen on IPv6 with IPv4 mapped in, else "0.0.0.0".
std::string ListenHost();

// The text of the error a failed listen on host and port gives, e.g.
// "listen tcp :9123: bind: Address already in use".
std::string ListenError(const std::string& host, int port);

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpRouter router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving in the background; the listen error's text when it cannot, or
  // "http: Server closed" when a stop came first (the server then never listens).
  std::expected<void, std::string> Start();
  // Blocks until a stop has ended serving (at once when Start failed or was never called
  // after a stop).
  void Wait();
  // Start, then Wait: the listen error, or nothing once stopped.
  std::expected<void, std::string> Serve();
  // Ends serving, whether the server is running, about to start or never will: stops
  // listening, ends long-running handlers, lets requests in progress finish for the grace
  // time, then closes every connection. True when done within timeout.
  bool Stop(std::chrono::milliseconds timeout);
  bool StopRequested() const;
  // Serves an already connected socket (one end of a socketpair, say) as if it had been
  // accepted; the server owns fd from then on. False, fd closed, when not serving.
  bool AddConnection(int fd);
  // The bound port once started; 0 before.
  int port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace obv::exporter
