#include "exporter/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "exporter/http_endpoints.h"

namespace obv::exporter {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The health endpoints, plus the routes a test adds, served on every address with a free port
// until the test ends.
class Served {
 public:
  explicit Served(HttpLimits limits = {}, std::vector<ExtraRoute> routes = {})
      : endpoints_(stop_.get_token()) {
    for (auto& r : routes) endpoints_.AddRoute(std::move(r));
    HttpServerOptions options;
    options.limits = limits;
    server_ = std::make_unique<HttpServer>(options, endpoints_.Router());
    const auto started = server_->Start();
    EXPECT_TRUE(started) << started.error();
  }
  int port() const { return server_->port(); }
  HttpServer& server() { return *server_; }

 private:
  std::stop_source stop_;
  Endpoints endpoints_;
  std::unique_ptr<HttpServer> server_;
};

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server writes on fd until it closes the connection ("<EOF>" appended) or
// stays silent for quiet.
std::string ReadAll(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return out + "<EOF>";
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends bytes on a connection of its own and returns what the server wrote.
std::string Exchange(int port, const std::string& bytes, std::chrono::milliseconds quiet = 1500ms) {
  const int fd = Connect(port);
  if (fd < 0) return "<no connection>";
  std::string out;
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    out = ReadAll(fd, quiet);
  }
  ::close(fd);
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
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

TEST(HttpServer, PipelinedRequestsAreAnsweredInTurn) {
  Served served;
  // Any method's body is read as such: the bytes after it are the next request.
  const std::string out =
      Exchange(served.port(),
               "GET /health HTTP/1.1\r\nHost: h\r\n\r\n"
               "PURGE /reload HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n"
               "hello"
               "GET /reload?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 3u) << out;
  EXPECT_EQ(Count(out, "\r\n\r\n/reload"), 2u) << out;
  EXPECT_TRUE(out.ends_with("/reload<EOF>")) << out;
}

// Each odd request is answered at most once, and an answer to a malformed one closes the
// connection: the request sent after it on the same connection is never served.
TEST(HttpServer, OddRequestLines) {
  Served served;
  const std::string next = "GET /reload HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string many_headers;
  for (int i = 0; i < 150; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  const struct {
    std::string name;
    std::string request;
    std::string status;  // the status line's start; empty: closed without an answer
    bool served_next;
  } cases[] = {
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 ", false},
      {"no version", "GET /\r\n\r\n", "HTTP/1.1 400 ", false},
      {"method not a token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 ", false},
      {"request line too long", "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 ", false},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(40000, 'a') + "\r\n\r\n", "HTTP/1.1 431 ",
       false},
      {"too many headers", "GET / HTTP/1.1\r\nHost: h\r\n" + many_headers + "\r\n", "HTTP/1.1 431 ",
       false},
      // Answered from the head alone: the body is never read.
      {"body over 1 MiB",
       "POST /debug/pprof/sym HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413 ", false},
      {"no blank in the line", "garbage\r\n\r\n", "", false},
      {"absolute form", "GET http://host/reload HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 ",
       true},
      {"line ends without CR", "GET /reload HTTP/1.1\nHost: h\n\n", "HTTP/1.1 200 ", true},
      {"lower-case method", "purge /reload HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 ", true},
  };
  for (const auto& c : cases) {
    const std::string out = Exchange(served.port(), c.request + next, 1000ms);
    if (c.status.empty()) {
      EXPECT_EQ(out, "<EOF>") << c.name;
      continue;
    }
    EXPECT_TRUE(out.starts_with(c.status)) << c.name << "\n" << out.substr(0, 300);
    if (c.served_next) {
      EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 2u) << c.name << "\n" << out;
      EXPECT_EQ(Count(out, "\r\n\r\n/reload"), 2u) << c.name << "\n" << out;
    } else {
      EXPECT_EQ(Count(out, "HTTP/1.1 "), 1u) << c.name << "\n" << out.substr(0, 300);
      EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << c.name;
      EXPECT_TRUE(out.ends_with("<EOF>")) << c.name << "\n" << out.substr(0, 300);
    }
  }
  // The server goes on.
  EXPECT_TRUE(Exchange(served.port(), "GET /health HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 "));
}

TEST(HttpServer, ABodyIsReadUpToTheLimit) {
  std::atomic<size_t> seen{0};
  Served served({}, {{"/echo", [&](const HttpRequest& req, HttpResponse& res) {
                        seen = req.body.size();
                        res.Set(std::to_string(req.body.size()), "text/plain");
                      }}});
  const std::string mib(1 << 20, 'x');
  EXPECT_NE(Exchange(served.port(),
                     "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n"
                     "Connection: close\r\n\r\n" +
                         mib)
                .find("\r\n\r\n1048576"),
            std::string::npos);
  EXPECT_EQ(seen, mib.size());
  // A chunked body over the limit is cut off, unanswered.
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  seen = 0;
  EXPECT_EQ(Exchange(served.port(), chunked), "<EOF>");
  EXPECT_EQ(seen, 0u);
}

TEST(HttpServer, QueryParameters) {
  HttpRequest req;
  req.query = "seconds=5&format=json&a+b=c%20d&flag&seconds=7";
  EXPECT_EQ(req.Param("seconds"), "5");
  EXPECT_EQ(req.Param("format"), "json");
  EXPECT_EQ(req.Param("a b"), "c d");
  EXPECT_TRUE(req.HasParam("flag"));
  EXPECT_EQ(req.Param("flag"), "");
  EXPECT_FALSE(req.HasParam("missing"));
  req.headers = {{"Content-Type", "a/b"}};
  EXPECT_EQ(req.Header("content-type"), "a/b");
}

// Slow heads and silent connections are closed at their deadlines; they hold nothing back.
TEST(HttpServer, SlowAndIdleConnectionsAreClosed) {
  HttpLimits limits;
  limits.head_timeout = 2s;
  limits.idle_timeout = 2s;
  Served served(limits);

  // The deadline counts from the connection's start.
  const auto start = Clock::now();
  const int slow = Connect(served.port());
  const int idle = Connect(served.port());
  const int kept = Connect(served.port());
  ASSERT_GE(slow, 0);
  ASSERT_GE(idle, 0);
  ASSERT_GE(kept, 0);
  const std::string ask = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(kept, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  EXPECT_TRUE(ReadAll(kept, 500ms).ends_with("\r\n\r\nok"));

  ::send(slow, "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL);
  bool slow_closed = false;
  while (Clock::now() - start < 6s && !slow_closed) {
    // A header line every 300 ms keeps the connection busy, never idle.
    ::send(slow, "X-A: b\r\n", 8, MSG_NOSIGNAL);
    slow_closed = ReadAll(slow, 300ms) == "<EOF>";
    EXPECT_TRUE(
        Exchange(served.port(), "GET /health HTTP/1.0\r\n\r\n", 200ms).ends_with("ok<EOF>"));
  }
  const auto slow_after = Clock::now() - start;
  EXPECT_TRUE(slow_closed);
  EXPECT_GE(slow_after, 1900ms);
  EXPECT_LT(slow_after, 5s);
  // Idle, before and after an answer: closed by the idle limit.
  EXPECT_EQ(ReadAll(idle, 4s), "<EOF>");
  EXPECT_EQ(ReadAll(kept, 4s), "<EOF>");
  ::close(slow);
  ::close(idle);
  ::close(kept);
}

// A client that leaves before its request's head or body is complete is let go at once, not at
// the deadline or the idle limit; one that sent a whole request and closed its sending side gets
// the answer.
TEST(HttpServer, ClientsThatLeaveEarlyAreLetGo) {
  HttpLimits limits;
  limits.head_timeout = 30s;
  limits.idle_timeout = 30s;
  Served served(limits);
  const struct {
    std::string sent;
    std::string answer_end;
  } cases[] = {
      {"GET /hea", "<EOF>"},
      {"POST /reload HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nhello", "<EOF>"},
      {"POST /reload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "<EOF>"},
      {"GET /reload HTTP/1.1\r\nHost: h\r\n\r\n", "\r\n\r\n/reload<EOF>"},
      {"POST /reload HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "\r\n\r\n/reload<EOF>"},
  };
  for (const auto& c : cases) {
    const int fd = Connect(served.port());
    ::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    const auto start = Clock::now();
    const std::string out = ReadAll(fd, 5s);
    EXPECT_LT(Clock::now() - start, 3s) << c.sent;
    EXPECT_TRUE(out.ends_with(c.answer_end)) << c.sent << "\n" << out;
    ::close(fd);
  }
}

// A long-running handler runs off the server's thread, ends when its client leaves, and a stop
// ends it and the server within the time asked for, whatever the clients do.
TEST(HttpServer, LongHandlersEndWithTheirClientOrTheStop) {
  std::atomic<int> running{0};
  std::atomic<int> ended_early{0};
  const auto wait_for_stop = [&](const HttpRequest& req, HttpResponse& res) {
    ++running;
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until && !req.stop.stop_requested()) std::this_thread::sleep_for(10ms);
    if (req.stop.stop_requested()) ++ended_early;
    --running;
    res.Set("partial", "text/plain");
  };
  Served served({}, {{"/long", wait_for_stop, true}});

  // The client leaves: the handler ends.
  int fd = Connect(served.port());
  const std::string ask = "GET /long HTTP/1.1\r\nHost: h\r\n\r\n";
  ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(ReadAll(fd, 300ms).empty());
  EXPECT_EQ(running, 1);
  EXPECT_TRUE(Exchange(served.port(), "GET /health HTTP/1.0\r\n\r\n").ends_with("ok<EOF>"));
  ::close(fd);
  const auto left = Clock::now();
  while (running > 0 && Clock::now() - left < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(ended_early, 1);

  // A stop with a long request, a slow head and an idle socket: the long client gets its answer.
  fd = Connect(served.port());
  ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  const int slow = Connect(served.port());
  ::send(slow, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  const int idle = Connect(served.port());
  while (running == 0) std::this_thread::sleep_for(10ms);
  auto answer = std::async(std::launch::async, [&] { return ReadAll(fd, 10s); });
  const auto stop_at = Clock::now();
  EXPECT_TRUE(served.server().Stop(5s));
  EXPECT_LT(Clock::now() - stop_at, 5s);
  EXPECT_EQ(ended_early, 2);
  const std::string out = answer.get();
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
  EXPECT_NE(out.find("partial"), std::string::npos) << out;
  EXPECT_EQ(ReadAll(slow, 2s), "<EOF>");
  EXPECT_EQ(ReadAll(idle, 2s), "<EOF>");
  for (int f : {fd, slow, idle}) ::close(f);
}

// A stop at each moment of start-up ends serving: before Start (which then never listens),
// while Start runs, and while serving.
TEST(HttpServer, StopHoldsWheneverItComes) {
  const HttpRouter router = [](const HttpRequest&) { return HttpHandler{}; };
  {
    HttpServer server({}, router);
    EXPECT_TRUE(server.Stop(1s));
    EXPECT_TRUE(server.StopRequested());
    const auto started = server.Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "http: Server closed");
    EXPECT_EQ(server.port(), 0);
    server.Wait();
  }
  for (int i = 0; i < 20; ++i) {
    HttpServer server({}, router);
    auto served = std::async(std::launch::async, [&] { return server.Serve(); });
    auto stopped = std::async(std::launch::async, [&] { return server.Stop(5s); });
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready) << "a stop was lost";
    EXPECT_TRUE(stopped.get());
  }
  {
    HttpServer server({}, router);
    auto served = std::async(std::launch::async, [&] { return server.Serve(); });
    while (server.port() == 0) std::this_thread::yield();
    EXPECT_TRUE(server.Stop(5s));
    EXPECT_TRUE(served.get());
    EXPECT_TRUE(server.Stop(1s));  // a second stop is harmless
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

  HttpServerOptions options;
  options.port = port;
  HttpServer server(options, [](const HttpRequest&) { return HttpHandler{}; });
  const std::string taken =
      "listen tcp :" + std::to_string(port) + ": bind: Address already in use";
  const auto started = server.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), taken);
  server.Wait();  // returns: nothing serves
  EXPECT_EQ(ListenError(ListenHost(), port), taken);
  EXPECT_EQ(ListenError(ListenHost(), 70000), "listen tcp: address 70000: invalid port");
  ::close(fd);
}

}  // namespace
}  // namespace obv::exporter
