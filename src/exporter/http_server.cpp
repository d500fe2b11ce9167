/*
 * Serves HTTP or TLS over libmicrohttpd and adds head deadlines, detection of clients that left,
 * threads for long handlers and an orderly stop. Start opens the listener and hands it to the
 * daemon, whose polling thread calls Handle; that gathers a request into an Exchange and gives it
 * to the router. A long handler's connection stays suspended until its thread resumes it. The
 * polling thread, the watchdog and Stop share connections and long tasks under conn_mu, while mu
 * guards the start and stop state. Once Stop has been called, Start refuses.
 */
#include "exporter/http_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "utils/tools/ascii_case.h"
#include "utils/tools/mutex.h"
#include "utils/tools/split.h"

namespace obv::exporter {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Ranges are compared by value, so the locale plays no part. The remaining characters are those
// HTTP allows in a token.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty text needs its own test, as all_of is true for it.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// %XX decoded; '+' is a blank too when plus is true (query texts).
std::string Unescape(std::string_view s, bool plus) {
  std::string out(s);
  // Blanks are made before decoding, so an escaped plus survives: "a+b%2Bc" becomes "a b+c".
  if (plus) std::replace(out.begin(), out.end(), '+', ' ');
  // The library decodes in place and returns the new length, which the string is then cut to.
  out.resize(MHD_http_unescape(out.data()));
  return out;
}

// Splits the request target into path and query; the absolute form "http://host/p?q" gives
// the path "/p".
void ParseTarget(HttpRequest& req) {
  std::string_view t = req.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && tools::EqualsIgnoreCase(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      const size_t start = t.find_first_of("/?");
      t = start == std::string_view::npos ? std::string_view() : t.substr(start);
      break;
    }
  }
  // The split comes before decoding, so an escaped "%3F" stays part of the path.
  const size_t q = t.find('?');
  std::string path = Unescape(t.substr(0, q), false);
  // Gives an empty path its slash, and also one whose decoded text begins with a question mark.
  req.path = path.empty() || path[0] == '?' ? "/" + path : std::move(path);
  // The query stays encoded. HasParam and Param decode each name and value after splitting, so an
  // escaped "&" does not split a value.
  req.query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
}

// Wildcard addresses show only the port, as ":8080"; an IPv6 address gets brackets, as
// "[::1]:8080".
std::string Endpoint(const std::string& host, int port) {
  if (host.empty() || host == "::" || host == "0.0.0.0") return fmt::format(":{}", port);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string BindErrorText(const std::string& host, int port, int err) {
  return fmt::format("listen tcp {}: bind: {}", Endpoint(host, port), std::strerror(err));
}

// The address to listen on: "::" with IPv4 mapped in, "0.0.0.0", or host's first address.
struct ListenAddr {
  // Large enough for either address family; len says how much of it is in use.
  sockaddr_storage addr{};
  socklen_t len = 0;
};

std::expected<ListenAddr, std::string> ResolveListen(const std::string& host, int port) {
  std::string name = host.empty() ? ListenHost() : host;
  // The lookup takes no brackets, so "[::1]" is looked up as "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is given in digits, so no service name lookup is needed.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    return std::unexpected(fmt::format("listen tcp {}: lookup {}: {}", Endpoint(host, port), name,
                                       ::gai_strerror(rc)));
  }
  ListenAddr out;
  // Copied out because the list it lies in is released right after.
  std::memcpy(&out.addr, found->ai_addr, found->ai_addrlen);
  out.len = found->ai_addrlen;
  ::freeaddrinfo(found);
  return out;
}

// A listening, non-blocking socket on the address; the error number when it fails.
std::expected<int, int> OpenListener(const ListenAddr& where, int backlog) {
  const int family = where.addr.ss_family;
  // Child programs do not inherit the socket, and an accept on it does not block when the waiting
  // connection has gone.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  // Lets a restart bind while connections of the previous run are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (family == AF_INET6) {
    // Dual stack whatever the system's default.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where.addr), where.len) != 0 ||
      ::listen(fd, backlog) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  // The caller owns the descriptor from here on.
  return fd;
}

// Client certificate checks, run by GnuTLS during the handshake once the client's certificate
// message is in (empty when it sent none); non-zero fails the handshake.
bool HasPeerCertificate(gnutls_session_t session) {
  unsigned count = 0;
  return gnutls_certificate_get_peers(session, &count) != nullptr && count > 0;
}

bool PeerCertificateVerifies(gnutls_session_t session) {
  // The chain ends at a CA of the trust list, is in date, and may be used by a client.
  gnutls_typed_vdata_st purpose{};
  // Restricts the check to certificates that may be used for client authentication.
  purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
  purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT));
  unsigned status = 0;
  // The return code says whether the check could run, the status bits what it found. A bad chain
  // can return 0 with bits set, so both must be zero.
  return gnutls_certificate_verify_peers(session, &purpose, 1, &status) == 0 && status == 0;
}

// Only the presence of a certificate counts here; its chain is not checked.
int RequireAnyCertificate(gnutls_session_t session) {
  return HasPeerCertificate(session) ? 0 : GNUTLS_E_CERTIFICATE_REQUIRED;
}

// A client without a certificate passes, but one that sends a certificate must send one that
// verifies.
int VerifyCertificateIfGiven(gnutls_session_t session) {
  if (!HasPeerCertificate(session)) return 0;
  return PeerCertificateVerifies(session) ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

int RequireAndVerifyCertificate(gnutls_session_t session) {
  if (!HasPeerCertificate(session)) return GNUTLS_E_CERTIFICATE_REQUIRED;
  return PeerCertificateVerifies(session) ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

// Tells the port the system picked when 0 was asked for. Returns 0 when the address cannot be
// read.
int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// Binds a socket of host's family to port (nothing listens); 0 or the error number.
int TryBind(const std::string& host, int port) {
  ListenAddr where;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&where.addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    where.len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&where.addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    where.len = sizeof(sockaddr_in);
  }
  // Uses the same socket options as a real start, listen included, then closes the socket at once.
  auto fd = OpenListener(where, 1);
  if (!fd) return fd.error();
  ::close(*fd);
  return 0;
}

}  // namespace

// A name without "=" counts as present: "a&b=1" has both a and b.
bool HttpRequest::HasParam(std::string_view name) const {
  for (std::string_view pair : tools::Split(query, '&')) {
    if (Unescape(pair.substr(0, pair.find('=')), true) == name) return true;
  }
  return false;
}

// The first match wins, so "a=1&a=2" gives "1". A missing name and an empty value both give an
// empty text; HasParam tells them apart.
std::string HttpRequest::Param(std::string_view name) const {
  for (std::string_view pair : tools::Split(query, '&')) {
    // Only the first "=" separates, so "k=x=y" has the value "x=y".
    const size_t eq = pair.find('=');
    if (Unescape(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1), true);
  }
  return "";
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (tools::EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

// Port 0 lets the system pick a free port, so the outcome depends on IPv6 being usable and not on
// a port being taken.
std::string ListenHost() { return TryBind("::", 0) == 0 ? "::" : "0.0.0.0"; }

// Finds the reason by binding again. If that bind succeeds, the text says the address is in use.
// Port 0 is invalid here, while Start accepts it.
std::string ListenError(const std::string& host, int port) {
  if (port <= 0 || port > 65535) return fmt::format("listen tcp: address {}: invalid port", port);
  const int err = TryBind(host, port);
  return BindErrorText(host, port, err ? err : EADDRINUSE);
}

// One request from the end of its line to its answer. Touched by the polling thread, and by a
// long-running handler's thread while its connection is suspended.
struct Exchange {
  // A short request goes from kReading to kAnswering; a long one passes through kRunning while its
  // thread works.
  enum class Phase { kReading, kRunning, kAnswering };
  explicit Exchange(std::atomic<int>& in_progress) : in_progress_(in_progress) {}
  // The count drops with the exchange, however the request ends, and only if it was raised. The
  // counter must outlive every exchange.
  ~Exchange() {
    if (counted) in_progress_.fetch_sub(1);
  }
  HttpRequest req;
  HttpResponse res;
  bool head_seen = false;
  bool counted = false;  // a request in progress, which a stop lets finish
  Phase phase = Phase::kReading;
  // Its state is shared with the handler's token and with the LongTask's copy.
  std::stop_source stop;

 private:
  std::atomic<int>& in_progress_;
};

struct HttpServer::Impl {
  // One connection as the watchdog sees it.
  struct Conn {
    int fd = -1;
    bool waiting_head = true;   // its next request's line and headers are not all in
    bool reading_body = false;  // its request's head is taken, the body is not all in
    Clock::time_point since;    // when it began waiting for them
    std::unique_ptr<Exchange> exchange;
  };
  // Destroying an entry joins its thread, so entries leave the list only when finished or when
  // Stop takes them over.
  struct LongTask {
    std::jthread thread;
    std::stop_source stop;
    int fd = -1;
    // Shared with the thread, which sets it as its handler ends; the reaper reads it under
    // conn_mu.
    std::shared_ptr<std::atomic<bool>> finished;
  };

  Impl(HttpServerOptions o, HttpRouter r) : options(std::move(o)), router(std::move(r)) {}

  HttpServerOptions options;
  HttpRouter router;
  std::atomic<int> port{0};

  tools::Mutex mu;
  tools::CondVar changed;
  bool stopping ABSL_GUARDED_BY(mu) = false;
  // Set by the one Stop that does the work; later callers only wait for done.
  bool stop_running ABSL_GUARDED_BY(mu) = false;
  bool done ABSL_GUARDED_BY(mu) = false;  // serving has ended or never will
  MHD_Daemon* daemon ABSL_GUARDED_BY(mu) = nullptr;

  // Atomic because StartLong reads it under conn_mu, not under mu.
  std::atomic<bool> closing{false};
  std::atomic<int> in_progress{0};
  tools::Mutex conn_mu;
  std::unordered_map<MHD_Connection*, Conn> conns ABSL_GUARDED_BY(conn_mu);
  std::vector<LongTask> long_tasks ABSL_GUARDED_BY(conn_mu);
  // An eventfd the watchdog sleeps on, so that a stop need not wait for the watch period.
  int wake_fd = -1;
  std::atomic<bool> watch_stop{false};
  std::jthread watchdog;

  // libmicrohttpd's callbacks.
  static void OnConnection(void* cls, MHD_Connection* c, void** socket_context,
                           MHD_ConnectionNotificationCode code) {
    static_cast<Impl*>(cls)->ConnectionEvent(c, socket_context, code);
  }
  static void* OnUri(void* cls, const char* uri, MHD_Connection* c) {
    return static_cast<Impl*>(cls)->NewExchange(uri, c);
  }
  static void OnCompleted(void* cls, MHD_Connection* c, void** req_cls,
                          MHD_RequestTerminationCode) {
    static_cast<Impl*>(cls)->Completed(c, req_cls);
  }
  static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char*, const char* data, size_t* size, void** req_cls) {
    return static_cast<Impl*>(cls)->Handle(c, url, method, data, size, req_cls);
  }

  void ConnectionEvent(MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    tools::MutexLock lock(conn_mu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      Conn& conn = conns[c];
      conn.fd = info ? info->connect_fd : -1;
      // The clock starts with the connection, so a TLS handshake counts against the head timeout
      // too.
      conn.since = Clock::now();
      AskForClientCertificate(c);
    } else {
      // The library closes the socket only after this returns: the watchdog, which shuts
      // sockets down under the same lock, never touches a closed one.
      conns.erase(c);
    }
  }

  // Sets what the handshake, still to come, asks of the client's certificate.
  void AskForClientCertificate(MHD_Connection* c) const {
    const HttpTls& tls = options.tls;
    // Plain HTTP has no session to set up, and without ask_client_cert the client is not asked.
    if (tls.cert_pem.empty() || !tls.ask_client_cert) return;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (info == nullptr || info->tls_session == nullptr) return;
    auto* session = static_cast<gnutls_session_t>(info->tls_session);
    gnutls_certificate_server_set_request(
        session, tls.require_client_cert ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
    // With verify, a certificate that is sent must pass. With require alone, having one is enough.
    // With neither, no verify function is set and the handshake goes on either way.
    if (tls.verify_client_cert) {
      gnutls_session_set_verify_function(session, tls.require_client_cert
                                                      ? &RequireAndVerifyCertificate
                                                      : &VerifyCertificateIfGiven);
    } else if (tls.require_client_cert) {
      gnutls_session_set_verify_function(session, &RequireAnyCertificate);
    }
  }

  // Runs at the request line. The returned pointer comes back to Handle as *req_cls, and conns
  // owns the object until the request completes or the connection goes. The full target is kept
  // here because the url passed to Handle has no query.
  void* NewExchange(const char* uri, MHD_Connection* c) {
    auto ex = std::make_unique<Exchange>(in_progress);
    ex->req.target = uri ? uri : "";
    Exchange* raw = ex.get();
    tools::MutexLock lock(conn_mu);
    conns[c].exchange = std::move(ex);
    return raw;
  }

  // Frees the exchange, which also lowers in_progress, and restarts the clock: a kept-alive
  // connection has head_timeout to send its next head.
  void Completed(MHD_Connection* c, void** req_cls) {
    *req_cls = nullptr;
    tools::MutexLock lock(conn_mu);
    auto it = conns.find(c);
    if (it == conns.end()) return;
    it->second.exchange.reset();
    it->second.waiting_head = true;
    it->second.reading_body = false;
    it->second.since = Clock::now();
  }

  void HeadDone(MHD_Connection* c) {
    tools::MutexLock lock(conn_mu);
    auto it = conns.find(c);
    // Looked up with find, so a connection that is already gone gets no new entry.
    if (it != conns.end()) it->second.waiting_head = false;
  }

  void ReadingBody(MHD_Connection* c, bool reading) {
    tools::MutexLock lock(conn_mu);
    auto it = conns.find(c);
    if (it != conns.end()) it->second.reading_body = reading;
  }

  static MHD_Result Answer(MHD_Connection* c, const HttpResponse& res, bool close) {
    // The library copies the body, since the response may be gone before the last byte is sent.
    MHD_Response* r = MHD_create_response_from_buffer(
        res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    if (!res.content_type.empty()) {
      MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, res.content_type.c_str());
    }
    for (const auto& [k, v] : res.headers) MHD_add_response_header(r, k.c_str(), v.c_str());
    if (close) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result ret = MHD_queue_response(c, static_cast<unsigned>(res.status), r);
    // Drops only this function's reference; the queued response keeps its own until it is sent.
    MHD_destroy_response(r);
    return ret;
  }

  // An answer to a malformed request; its connection closes after it.
  static MHD_Result Refuse(MHD_Connection* c, int status, std::string text) {
    HttpResponse res;
    res.status = status;
    res.body = std::move(text);
    return Answer(c, res, true);
  }

  static MHD_Result AddHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<HttpRequest*>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
  }

  // The library calls this several times for one request: once with the head, then for each piece
  // of body, then with size 0 at the end, and again after a suspended connection is resumed. The
  // exchange's head_seen and phase tell these calls apart.
  MHD_Result Handle(MHD_Connection* c, const char* url, const char* method, const char* data,
                    size_t* size, void** req_cls) {
    auto* ex = static_cast<Exchange*>(*req_cls);
    // Covers a request for which no exchange was handed over at its request line.
    if (ex == nullptr) {
      ex = static_cast<Exchange*>(NewExchange(url, c));
      *req_cls = ex;
    }
    const HttpLimits& lim = options.limits;
    if (!ex->head_seen) {
      ex->head_seen = true;
      HeadDone(c);
      // Set together with the counter, so the destructor lowers exactly what was raised. From here
      // a stop gives the request its grace time.
      ex->counted = true;
      in_progress.fetch_add(1);
      ex->req.method = method ? method : "";
      ParseTarget(ex->req);
      MHD_get_connection_values(c, MHD_HEADER_KIND, &AddHeader, &ex->req);
      if (!IsToken(ex->req.method)) return Refuse(c, 400, "malformed request method\n");
      // The limit itself is allowed: with max_headers 100, the 101st field is refused.
      if (ex->req.headers.size() > lim.max_headers) {
        return Refuse(c, 431, fmt::format("more than {} header fields\n", lim.max_headers));
      }
      const std::string length = ex->req.Header(MHD_HTTP_HEADER_CONTENT_LENGTH);
      uint64_t n = 0;
      // Refuses by the announced length, before the body is read. A missing or unreadable length
      // goes on to the byte count kept further down.
      if (!length.empty() &&
          std::from_chars(length.data(), length.data() + length.size(), n).ec == std::errc() &&
          n > lim.max_body) {
        return Refuse(c, 413, fmt::format("request body larger than {} bytes\n", lim.max_body));
      }
      ReadingBody(c, true);
      // Returning without a queued answer asks the library for the body.
      return MHD_YES;
    }
    if (*size > 0) {
      // A chunked body over the limit: the connection is cut off.
      if (ex->req.body.size() + *size > lim.max_body) return MHD_NO;
      // Setting the size to 0 afterwards tells the library that the whole piece was taken.
      ex->req.body.append(data, *size);
      *size = 0;
      return MHD_YES;
    }
    // The call after the resume. The handler's thread wrote res before it resumed the connection,
    // so the answer is complete.
    if (ex->phase == Exchange::Phase::kRunning) {
      ex->phase = Exchange::Phase::kAnswering;
      return Answer(c, ex->res, false);
    }
    // An answer is already queued, and a request gets only one.
    if (ex->phase == Exchange::Phase::kAnswering) return MHD_YES;
    // The body is in, so the watchdog stops looking at this connection. A client that has closed
    // only its sending side still gets its answer.
    ReadingBody(c, false);
    HttpHandler handler = router(ex->req);
    if (handler.long_running) return StartLong(c, ex, std::move(handler));
    // Short handlers run on the polling thread, so a slow one holds up the other connections.
    Run(handler, *ex);
    ex->phase = Exchange::Phase::kAnswering;
    return Answer(c, ex->res, false);
  }

  static void Run(const HttpHandler& handler, Exchange& ex) {
    try {
      handler.run(ex.req, ex.res);
    } catch (const std::exception& e) {
      // Drops whatever the handler had filled in, so the error answer carries none of its headers
      // or body.
      ex.res = HttpResponse{};
      ex.res.status = 500;
      ex.res.body = fmt::format("internal error: {}\n", e.what());
    }
  }

  // Runs a long handler on a thread of its own while the connection waits, suspended.
  MHD_Result StartLong(MHD_Connection* c, Exchange* ex, HttpHandler handler) {
    // Held from the limit test to the push. Stop sets closing and then takes this lock, so a new
    // task is either refused here or already in the list when Stop asks the tasks to end.
    tools::MutexLock lock(conn_mu);
    // Finished tasks go first, so they do not count against the limit.
    ReapLongTasks();
    if (closing.load() || long_tasks.size() >= options.limits.max_long_running) {
      HttpResponse busy;
      busy.status = 503;
      busy.body = "too many long-running requests\n";
      ex->phase = Exchange::Phase::kAnswering;
      return Answer(c, busy, false);
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    // Phase and stop token are set before the thread exists, since it uses the exchange without a
    // lock.
    ex->phase = Exchange::Phase::kRunning;
    ex->req.stop = ex->stop.get_token();
    // Must come before the thread starts; a quick handler could otherwise resume a connection that
    // is not suspended yet.
    MHD_suspend_connection(c);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    LongTask task;
    task.stop = ex->stop;
    task.fd = info ? info->connect_fd : -1;
    task.finished = finished;
    task.thread = std::jthread([c, ex, handler = std::move(handler), finished] {
      pthread_setname_np(pthread_self(), "http-long");
      Run(handler, *ex);
      // Set before the resume, so the slot can be reused by the time the answer goes out. The
      // thread takes no conn_mu after this, so a reaper can join it while holding that lock.
      finished->store(true);
      MHD_resume_connection(c);
    });
    long_tasks.push_back(std::move(task));
    return MHD_YES;
  }

  void ReapLongTasks() ABSL_EXCLUSIVE_LOCKS_REQUIRED(conn_mu) {
    // Erasing joins the thread, which has at most its resume left to do.
    std::erase_if(long_tasks, [](const LongTask& t) { return t.finished->load(); });
  }

  // Closes connections whose request head is overdue or whose client has left before sending
  // a whole head or body (the library would keep those until the idle limit), and ends long-running
  // requests whose client has left, until the server stops. Sockets are looked at under the lock,
  // so none of them is closed meanwhile.
  void Watch() {
    // fds lists long tasks first and waiting connections after them. With 2 sources and 3
    // connections, fds[1] belongs to sources[1] and fds[3] to waiting[1].
    std::vector<pollfd> fds;
    std::vector<std::stop_source> sources;
    std::vector<Conn*> waiting;
    while (!watch_stop.load()) {
      auto next = Clock::now() + options.limits.watch_period;
      {
        tools::MutexLock lock(conn_mu);
        ReapLongTasks();
        fds.clear();
        sources.clear();
        waiting.clear();
        for (const auto& t : long_tasks) {
          // A task already asked to stop needs no further watching.
          if (t.fd < 0 || t.stop.stop_requested()) continue;
          fds.push_back(pollfd{t.fd, POLLRDHUP, 0});
          sources.push_back(t.stop);
        }
        const auto now = Clock::now();
        for (auto& [c, conn] : conns) {
          // Connections whose request is being handled or answered are left alone here.
          if (!(conn.waiting_head || conn.reading_body) || conn.fd < 0) continue;
          if (conn.waiting_head) {
            const auto due = conn.since + options.limits.head_timeout;
            if (due <= now) {
              ::shutdown(conn.fd, SHUT_RDWR);
              // The shutdown makes the library notice and close the connection itself. Clearing
              // the flag keeps the next round from shutting it down again.
              conn.waiting_head = false;
              continue;
            }
            // Wakes for the earliest deadline: with a period of 1000 ms and a head due in 300 ms,
            // the sleep is about 300 ms.
            next = std::min(next, due);
          }
          fds.push_back(pollfd{conn.fd, POLLRDHUP, 0});
          // The pointer stays good because the lock is held until the poll results are used.
          waiting.push_back(&conn);
        }
        // A zero timeout, because the polling thread's callbacks wait for this lock.
        if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
          for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
            if (i < sources.size()) {
              sources[i].request_stop();
              continue;
            }
            // Gone, and everything it sent has been read.
            int unread = 0;
            // Unread bytes may be the rest of a request whose sender closed early. The library
            // gets to read them, and the next round looks again.
            if (::ioctl(fds[i].fd, FIONREAD, &unread) == 0 && unread == 0) {
              ::shutdown(fds[i].fd, SHUT_RDWR);
              waiting[i - sources.size()]->waiting_head = false;
              waiting[i - sources.size()]->reading_body = false;
            }
          }
        }
      }
      const auto wait = std::chrono::duration_cast<milliseconds>(next - Clock::now());
      pollfd wake{wake_fd, POLLIN, 0};
      // A deadline already passed gives a negative wait. It is raised to 0, since poll would take
      // a negative number as no limit.
      if (::poll(&wake, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0))) > 0) {
        // Reading resets the eventfd; left readable, it would end every later sleep at once.
        uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof(v));
      }
    }
  }

  void StopWatchdog() {
    // The flag is set before the write, so the woken thread finds it.
    watch_stop.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof(one));
    if (watchdog.joinable()) watchdog.join();
  }
};

HttpServer::HttpServer(HttpServerOptions options, HttpRouter router)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(router))) {}

HttpServer::~HttpServer() {
  // Does nothing more when the server has already stopped. The wake descriptor is closed
  // afterwards because the watchdog sleeps on it.
  Stop(std::chrono::seconds(5));
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

std::expected<void, std::string> HttpServer::Start() {
  Impl& s = *impl_;
  tools::MutexLock lock(s.mu);
  const auto fail = [&s](std::string text) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    // Marks serving as over, so a thread in Wait returns after a failed start.
    s.done = true;  // under s.mu, held by Start
    s.changed.NotifyAll();
    return std::unexpected(std::move(text));
  };
  if (s.stopping) return fail("http: Server closed");
  // A second Start on a running server succeeds without opening another listener.
  if (s.daemon != nullptr) return {};
  const HttpServerOptions& o = s.options;
  // Port 0 is allowed; the system picks one and port() returns it.
  if (o.port < 0 || o.port > 65535) {
    return fail(fmt::format("listen tcp: address {}: invalid port", o.port));
  }
  auto where = ResolveListen(o.host, o.port);
  if (!where) return fail(where.error());
  auto fd = OpenListener(*where, o.limits.backlog);
  if (!fd) return fail(BindErrorText(o.host, o.port, fd.error()));
  s.port = BoundPort(*fd);

  // Suspending must be enabled here for StartLong to be able to park a connection.
  unsigned flags = MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  // The TLS options, passed as an array that is empty for plain HTTP.
  std::vector<MHD_OptionItem> tls;
  if (!o.tls.cert_pem.empty()) {
    flags |= MHD_USE_TLS;
    // The array holds bare pointers into s.options, which lives as long as the server.
    tls.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(o.tls.cert_pem.c_str())});
    tls.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(o.tls.key_pem.c_str())});
    if (!o.tls.client_ca_pem.empty()) {
      tls.push_back(
          {MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(o.tls.client_ca_pem.c_str())});
    }
  }
  tls.push_back({MHD_OPTION_END, 0, nullptr});
  // The port argument is 0 because the listener is passed ready-made. Callbacks may run before
  // this returns; they take conn_mu and not mu, which is held here.
  s.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::OnRequest, &s, MHD_OPTION_ARRAY, tls.data(),
      MHD_OPTION_LISTEN_SOCKET, *fd, MHD_OPTION_CONNECTION_LIMIT, o.limits.max_connections,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(o.limits.idle_timeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, o.limits.connection_memory, MHD_OPTION_NOTIFY_CONNECTION,
      &Impl::OnConnection, &s, MHD_OPTION_URI_LOG_CALLBACK, &Impl::OnUri, &s,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, &s, MHD_OPTION_END);
  if (s.daemon == nullptr) {
    ::close(*fd);
    s.port = 0;
    return fail(
        fmt::format("listen tcp {}: cannot start the HTTP server", Endpoint(o.host, o.port)));
  }
  if (s.wake_fd < 0) s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.watch_stop = false;
  s.watchdog = std::jthread([&s] {
    pthread_setname_np(pthread_self(), "http-watch");
    s.Watch();
  });
  return {};
}

// Returns once a Stop has finished or a Start has failed. Called before either, it blocks.
void HttpServer::Wait() {
  tools::MutexLock lock(impl_->mu);
  while (!impl_->done) impl_->changed.Wait(impl_->mu);
}

std::expected<void, std::string> HttpServer::Serve() {
  auto started = Start();
  if (!started) return started;
  Wait();
  return {};
}

bool HttpServer::Stop(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  const auto deadline = Clock::now() + timeout;
  MHD_Daemon* daemon = nullptr;
  {
    tools::MutexLock lock(s.mu);
    s.stopping = true;
    // Another Stop is at work or serving is already over. This caller waits for done, and gets
    // false when its own deadline comes first.
    if (s.stop_running || (s.daemon == nullptr && s.done)) {
      while (!s.done) {
        if (!s.changed.WaitUntil(s.mu, deadline)) return s.done;
      }
      return true;
    }
    if (s.daemon == nullptr) {
      // Never started: it never will.
      s.done = true;
      s.changed.NotifyAll();
      return true;
    }
    s.stop_running = true;
    // The rest runs on this copy without mu, so StopRequested and Wait stay usable. AddConnection
    // is kept away by stop_running.
    daemon = s.daemon;
  }
  s.closing = true;
  // The polling thread still takes the quiesced listener out of its epoll set after this
  // returns: shut it down now (no new connection gets through), close it once the thread is gone.
  const MHD_socket listener = MHD_quiesce_daemon(daemon);
  if (listener != MHD_INVALID_SOCKET) ::shutdown(listener, SHUT_RDWR);
  std::vector<Impl::LongTask> tasks;
  {
    tools::MutexLock lock(s.conn_mu);
    // Long handlers are asked to end before the grace period, so they can use it to finish their
    // answers.
    for (auto& t : s.long_tasks) t.stop.request_stop();
  }
  // The grace time cannot pass the deadline: with a timeout of 5 s and a grace of 10 s, the wait
  // is at most 5 s. Idle connections are not counted in in_progress.
  const auto grace = std::min(deadline, Clock::now() + s.options.limits.stop_grace);
  while (s.in_progress.load() > 0 && Clock::now() < grace) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  {
    tools::MutexLock lock(s.conn_mu);
    // Taken out under the lock but joined without it, since the polling thread needs conn_mu to
    // complete requests.
    tasks.swap(s.long_tasks);
  }
  tasks.clear();  // joins: each has resumed its connection when it ends
  // Comes after the joins because the library wants no connection left suspended when it stops.
  MHD_stop_daemon(daemon);
  if (listener != MHD_INVALID_SOCKET) ::close(listener);
  s.StopWatchdog();
  tools::MutexLock lock(s.mu);
  s.daemon = nullptr;
  s.done = true;
  s.changed.NotifyAll();
  // The joins have no time limit, so a handler slow to end can carry the stop past its deadline;
  // the result then is false.
  return Clock::now() <= deadline;
}

// True from the moment Stop is called, not only once it has finished.
bool HttpServer::StopRequested() const {
  tools::MutexLock lock(impl_->mu);
  return impl_->stopping;
}

int HttpServer::port() const { return impl_->port.load(); }

// Takes over the descriptor and closes it when the server is not running. Holding mu keeps a Stop
// from taking the daemon down during the call.
bool HttpServer::AddConnection(int fd) {
  tools::MutexLock lock(impl_->mu);
  if (impl_->daemon == nullptr || impl_->stop_running) {
    ::close(fd);
    return false;
  }
  // The peer as the request handlers would see an accepted local client.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return MHD_add_connection(impl_->daemon, fd, reinterpret_cast<const sockaddr*>(&peer),
                            sizeof(peer)) == MHD_YES;
}

}  // namespace obv::exporter
