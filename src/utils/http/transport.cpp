/*
 * Sends HTTP requests through libcurl from any number of threads, using a pool of reusable easy
 * handles. Send takes a handle, sets its options from the request, runs it while OnBody and
 * OnHeader fill an Exchange on the stack, and returns the response or a classified error. A handle
 * serves one request at a time, and its open connections stay with it in the pool. DNS and TLS
 * session data are shared across handles under locks. Errors must be classified before Release,
 * after which another thread may own the handle.
 */
#include "utils/http/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "utils/tools/ascii_case.h"
#include "utils/tools/mutex.h"
#include "utils/tools/url_mask.h"

namespace obv::http {

namespace {

using tools::EqualsIgnoreCase;

// Case is ignored because HTTP header names are case-insensitive: a caller's "content-type" must
// keep Send from suppressing Content-Type.
bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return true;
  }
  return false;
}

// libcurl's global state and the share handle for DNS and TLS sessions. Connections are not
// put in the share: libcurl does not support using a shared connection cache from concurrent
// threads, so connection reuse comes from the pool of easy handles instead.
class CurlGlobal {
 public:
  CurlGlobal() {
    // Global init has to come before the other libcurl calls; CurlTransport gets that by holding
    // this object as a member, built before the first handle is acquired.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlGlobal::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::Unlock);
    // The callbacks get this address back, so the object must stay where it is as long as the
    // share is in use.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* share() const { return share_; }

 private:
  // libcurl pairs the two calls: a lock is held from one callback to the other.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* userp) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CurlGlobal*>(userp)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CurlGlobal*>(userp)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    // A kind outside the array shares lock 0 rather than indexing past the end.
    return i < kLocks ? i : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<tools::Mutex, kLocks> locks_;
};

struct Exchange {
  Response response;
};

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  // libcurl delivers the body in pieces, so each one is appended; returning a count other than the
  // one received would abort the transfer.
  static_cast<Exchange*>(userp)->response.body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a redirect, a 100 Continue or a proxy's CONNECT answer).
    ex->response.headers.clear();
    return size * n;
  }
  const auto colon = line.find(':');
  // The blank line that ends a head has no colon and is skipped here.
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated headers are kept as separate entries in arrival order. A line "X-A:  b " is stored as
  // "X-A" and "b".
  ex->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

TransportError::Kind Classify(CURLcode code, CURL* easy, const Request& req) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      // Not yet connected when the connect limit is the one that ran out first.
      curl_off_t connect_us = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
      // With 5 s to connect and 30 s in total, a timeout before connecting is Connect; with 30 s
      // to connect and 10 s in total it is Timeout. A zero total means no overall limit, so a set
      // connect limit then counts as the first.
      const bool connect_first = req.connect_timeout.count() > 0 &&
                                 (req.timeout.count() == 0 || req.connect_timeout <= req.timeout);
      if (connect_us == 0 && connect_first) return TransportError::Kind::Connect;
      return TransportError::Kind::Timeout;
    }
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::Kind::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
      return TransportError::Kind::Tls;
    default:
      return TransportError::Kind::Other;
  }
}

class CurlTransport final : public Transport {
 public:
  std::expected<Response, TransportError> Send(const Request& req) override {
    CURL* easy = Acquire();
    if (easy == nullptr) {
      return std::unexpected(TransportError{TransportError::Kind::Other, "curl init failed"});
    }
    Exchange ex;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;

    curl_easy_setopt(easy, CURLOPT_SHARE, global_.share());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);

    if (req.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      // PUT with a body becomes a POST transfer under another method name; DELETE without one goes
      // out as a bodiless request with its name replaced. An empty POST still takes the branch
      // below and sends length 0.
      if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (req.method == "POST" || !req.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.body.size()));
        // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
        // transfer ends; the explicit size lets the body hold zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      }
    }

    for (const auto& [name, value] : req.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      // The list copies the text, so the temporary line may go.
      headers = curl_slist_append(headers, line.c_str());
    }
    // Headers that libcurl would add on its own go only when the caller set them.
    for (const char* own : {"Accept", "Expect", "Content-Type"}) {
      if (!HasHeader(req.headers, own)) {
        // A name followed by a bare colon tells libcurl to leave that header out.
        headers = curl_slist_append(headers, (std::string(own) + ":").c_str());
      }
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    // Always explicit: an empty proxy means direct, whatever the environment says.
    curl_easy_setopt(easy, CURLOPT_PROXY, req.proxy.c_str());
    if (!req.proxy.empty()) curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    if (!req.connect_to.empty()) {
      // The empty host and port in front match every connection: "HOST:PORT" becomes
      // "::HOST:PORT". The URL, and with it the default Host header and the TLS name, stays as it
      // was.
      connect_to = curl_slist_append(nullptr, ("::" + req.connect_to).c_str());
      curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    }

    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(req.connect_timeout.count()));
    // Zero means no overall limit, whereas a zero connect timeout above leaves libcurl's own
    // default in force.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.idle_timeout.count() > 0) {
      // Milliseconds are rounded up to whole seconds, as 0 would switch the check off: 1 gives 1,
      // 1500 gives 2, 2000 gives 2. A transfer below one byte per second for that long then ends
      // as a timeout.
      const long secs =
          std::max<long>(1, static_cast<long>((req.idle_timeout.count() + 999) / 1000));
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, secs);
    }
    if (req.max_idle.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(req.max_idle.count()));
    }
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, req.verify_tls ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, req.verify_tls ? 2L : 0L);
    if (req.follow_redirects) {
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }

    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);

    const CURLcode code = curl_easy_perform(easy);
    std::expected<Response, TransportError> out;
    // Success here means that the HTTP exchange finished; a 404 or 500 is returned as a Response,
    // not as an error.
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      ex.response.status = static_cast<int>(status);
      out = std::move(ex.response);
    } else {
      std::string message = errbuf[0] != '\0' ? std::string(errbuf.data()) : "";
      // The buffer can stay empty on a failure, so the generic text for the code is used then.
      if (message.empty()) message = curl_easy_strerror(code);
      // The message may quote the URL or the proxy: their passwords never go further.
      message = tools::MaskUrlPasswordsIn(std::move(message), {req.url, req.proxy});
      out = std::unexpected(TransportError{Classify(code, easy, req), std::move(message)});
    }
    // libcurl only borrows the lists, so they can be freed no earlier than the end of the
    // transfer.
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    Release(easy);
    return out;
  }

 private:
  // An idle handle keeps its open connections; reset clears only its options.
  CURL* Acquire() {
    {
      tools::MutexLock lock(mu_);
      if (!idle_.empty()) {
        // Taking the handle returned last gives the best chance that its connections are still
        // open.
        CURL* easy = idle_.back();
        idle_.pop_back();
        curl_easy_reset(easy);
        return easy;
      }
    }
    return curl_easy_init();
  }
  void Release(CURL* easy) {
    // Detach everything that pointed into this request's memory.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    {
      tools::MutexLock lock(mu_);
      // The cap bounds idle handles, not parallel requests: with 64 already idle, a further handle
      // is closed together with its connections, outside the lock.
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  static constexpr size_t kMaxIdleHandles = 64;
  CurlGlobal global_;
  tools::Mutex mu_;
  std::vector<CURL*> idle_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

// The first match wins, and an absent header looks the same as an empty one.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

// An unlisted code, such as 299, gives an empty text, so callers must be ready for one.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// The language guarantees that concurrent first calls build the transport once; its handle pool is
// then shared by all callers.
Transport& DefaultTransport() {
  // Never destroyed: tasks may still send while the process exits.
  static auto* transport = new CurlTransport();
  return *transport;
}

}  // namespace obv::http
