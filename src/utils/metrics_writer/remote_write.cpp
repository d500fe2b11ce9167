/*
 * Turns batches of metric points into HTTP posts to one receiver and decides after each answer
 * whether to finish, give up or wait and post again. NewMetricsWriterClient checks the endpoint
 * and settles the proxy once, so later sends only read the client. RemoteWrite fills the calling
 * thread's encoder and hands it to RemoteWriteEncoded, which compresses it, builds a single
 * request and repeats that same request through remoteWritePost. The encoder and the body buffer
 * are thread-local, so sends on different threads share neither.
 */
#include "utils/metrics_writer/remote_write.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "utils/metrics_writer/receiver_url.h"
#include "utils/tools/ascii_case.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/unix_time.h"
#include "utils/tools/url_mask.h"

namespace obv::metrics_writer {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without port and brackets
};

std::optional<UrlParts> ParseUrl(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = tools::Lower(url.substr(0, sep));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  // The whole URL is scanned, not just the host. The cast keeps bytes from 0x80 up from counting
  // as negative, and so as control characters, where char is signed.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends the user info, so a password that itself contains '@' does not leak into the
  // host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // An IPv6 literal has colons of its own, so its end is the bracket; cutting at the first colon
  // would leave nothing useful.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = authority.substr(1, close - 1);
  } else {
    parts.host = authority.substr(0, authority.find(':'));
  }
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

// The upper-case name wins. A variable set to the empty string counts as unset, so the lower-case
// one is still tried.
std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// True when an entry of the no-proxy list covers host: "*", the host itself, or a parent
// domain (with or without a leading dot). Ports in entries are ignored.
bool NoProxyCovers(std::string_view list, std::string_view host) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    // Blank entries, as in "a,,b", are skipped so that they are never compared with the host.
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Exactly one colon means "host:port". A bare IPv6 address has more colons and must stay whole
    // to match.
    if (!entry.starts_with('[') && std::count(entry.begin(), entry.end(), ':') == 1) {
      entry = entry.substr(0, entry.find(':'));
    }
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (EqualsIgnoreCase(host, entry)) return true;
    // The dot before the suffix keeps the match on a label boundary: for entry "example.com", host
    // "api.example.com" has '.' at index 15 - 11 - 1 = 3 and matches, while "badexample.com" has
    // 'd' at index 2 and does not.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        EqualsIgnoreCase(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

bool Loopback(std::string_view host) {
  return EqualsIgnoreCase(host, "localhost") || host == "::1" || host.starts_with("127.");
}

// Seconds ("120") or an HTTP date; negative when absent or unreadable.
std::chrono::nanoseconds RetryAfter(const http::Response& r, const Runtime& rt) {
  const std::string v = r.Header("Retry-After");
  if (v.empty()) return std::chrono::nanoseconds(-1);
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (v.size() > 9) return std::chrono::hours(24);  // absurd; the cap applies
    // At most nine digits get here, so stoll cannot overflow, and 999999999 seconds still fit in
    // 64-bit nanoseconds.
    return std::chrono::seconds(std::stoll(v));
  }
  std::tm tm{};
  const char* end = ::strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole value must be consumed; trailing text makes the date unreadable, and the caller then
  // uses its own backoff.
  if (end == nullptr || *end != '\0') return std::chrono::nanoseconds(-1);
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  const auto wait = at - rt.clock->Now();
  // A date already past becomes 0, not a negative value, because negative means that no wait was
  // given.
  return wait < std::chrono::nanoseconds(0)
             ? std::chrono::nanoseconds(0)
             : std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
}

// The first line of at most the first 512 bytes of body, without its line end.
std::string FirstLine(std::string_view body) {
  // The cut comes first, so a long body without a line break adds at most 512 bytes to the error
  // text.
  body = body.substr(0, 512);
  body = body.substr(0, body.find('\n'));
  if (body.ends_with('\r')) body.remove_suffix(1);
  return std::string(body);
}

// One encoder per task: its buffers grow to the largest batch and are reused.
thread_local WriteRequestEncoder tls_encoder;
thread_local std::string tls_body;

}  // namespace

std::string StatusLine(int status) {
  static const std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {411, "Length Required"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  }
  return std::to_string(status) + " ";
}

std::string ProxyFromEnvironment(std::string_view url) {
  const auto parts = ParseUrl(url);
  if (!parts || Loopback(parts->host)) return {};
  // With neither variable set the list is empty and covers nothing, so the scheme's proxy is used.
  if (NoProxyCovers(Env("NO_PROXY", "no_proxy"), parts->host)) return {};
  return parts->scheme == "https" ? Env("HTTPS_PROXY", "https_proxy")
                                  : Env("HTTP_PROXY", "http_proxy");
}

bool IsReceiverUrl(std::string_view endpoint) { return ParseUrl(endpoint).has_value(); }

// Only the address of transport is kept, so it must outlive the client. A null rt just leaves out
// the log line; the error is returned either way.
Result<MetricWriterClient> NewMetricsWriterClient(std::string_view endpoint,
                                                  std::chrono::nanoseconds timeout,
                                                  std::string uname, std::string passwd,
                                                  const Runtime* rt, http::Transport& transport) {
  if (!ParseUrl(endpoint)) {
    Error err("parse \"" + tools::MaskUrlPassword(endpoint) + "\": invalid remote write URL");
    if (rt) rt->log().Error("NewMetricsWriterClient parse destUrl fail err:{}", err);
    return std::unexpected(err);
  }
  MetricWriterClient c;
  c.url = endpoint;
  c.shown_url = tools::MaskUrlPassword(endpoint);
  c.Client = &transport;
  c.timeout = timeout;
  c.uname = std::move(uname);
  c.passwd = std::move(passwd);
  c.proxy = ProxyFromEnvironment(endpoint);
  return c;
}

http::Request BuildWriteRequest(const MetricWriterClient& c, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = c.url;
  req.headers = {{"Content-Encoding", "snappy"},
                 {"Content-Type", "application/x-protobuf"},
                 {"User-Agent", "zelqa"},
                 {"X-Prometheus-Remote-Write-Version", "0.1.0"}};
  // Both parts must be non-empty; a user name alone sends no Authorization header.
  if (!c.uname.empty() && !c.passwd.empty()) {
    req.headers.emplace_back("Authorization",
                             "Basic " + tools::Base64Encode(c.uname + ":" + c.passwd));
  }
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.timeout);
  req.proxy = c.proxy;
  req.body = std::move(body);
  return req;
}

PostResult remoteWritePost(const MetricWriterClient& c, const http::Request& req,
                           const Runtime& rt) {
  auto resp = c.Client->Send(req);
  // Every kind of transport error, TLS failures included, is transient. retry_after stays at -1,
  // so the caller's own backoff decides the wait.
  if (!resp) return {Error(ErrorKind::kTransient, resp.error().message)};
  if (resp->status >= 200 && resp->status <= 299) return {};
  PostResult out;
  out.err = Error(
      KindOfHttpStatus(resp->status),
      "server returned HTTP status " + StatusLine(resp->status) + ": " + FirstLine(resp->body));
  // Retry-After is read only when the error will be retried; a permanent one ends the batch, so no
  // wait applies.
  if (out.err->transient()) out.retry_after = RetryAfter(*resp, rt);
  return out;
}

// The reference is to a thread-local object, so it must not be passed to another thread or kept
// beyond the end of this one.
WriteRequestEncoder& TaskEncoder() { return tls_encoder; }

Status RemoteWrite(const MetricWriterClient& c, std::span<const MetricPoint> points,
                   const Runtime& rt) {
  WriteRequestEncoder& encoder = TaskEncoder();
  encoder.Encode(points);
  return RemoteWriteEncoded(c, encoder, rt);
}

Status RemoteWriteEncoded(const MetricWriterClient& c, const WriteRequestEncoder& encoder,
                          const Runtime& rt) {
  auto& log = rt.log();
  const EncodeStats& stats = encoder.stats();
  // Nothing to send counts as success. Bad names are tested too, because a batch that lost all its
  // series to them must end in an error below.
  if (stats.series == 0 && stats.bad_names == 0) {
    log.Info("RemoteWrite items empty");
    return std::nullopt;
  }
  if (stats.bad_names > 0) {
    log.Error("RemoteWrite convert ts fail err:invalid metrics name, dropped:{}, first:{}",
              stats.bad_names, stats.first_bad_name);
  }
  if (stats.series == 0) return Error("invalid metrics name");
  encoder.Compress(tls_body);
  // Built once, before the loop: remoteWritePost takes the request as const, so each retry sends
  // the same bytes.
  http::Request req = BuildWriteRequest(c, std::move(tls_body));
  // The body's buffer goes back for the next batch of this task.
  struct GiveBack {
    http::Request& req;
    // Runs on every way out of the function, including the stop and refusal returns, so the
    // buffer's capacity is not lost with the request.
    ~GiveBack() { tls_body = std::move(req.body); }
  } give_back{req};

  std::chrono::nanoseconds backoff = c.retry.first;
  // Self-metrics: each post's outcome and time; while the batch waits for the receiver, it
  // counts as held back.
  selfmon::ReceiverTrack* track = c.track;
  struct HeldBack {
    selfmon::ReceiverTrack* track;
    int64_t since = 0;
    ~HeldBack() {
      // A since of 0 means the batch never waited. It also covers a null track, as since is set
      // only when track is present.
      if (since != 0) track->Done(since);
    }
  } held{track};
  for (int attempt = 1;; ++attempt) {
    const auto post_start = rt.clock->Now();
    PostResult r = remoteWritePost(c, req, rt);
    if (track != nullptr) {
      using Post = selfmon::ReceiverTrack::Post;
      const Post outcome = !r.err               ? Post::kOk
                           : r.err->transient() ? Post::kRetried
                                                : Post::kRefused;
      const auto now = rt.clock->Now();
      // Reported before the result is acted on, so each attempt counts, including the last one
      // before a refusal or a stop.
      track->Posted(outcome, std::chrono::duration<double>(now - post_start).count(),
                    r.err ? r.err->text() : std::string(), tools::UnixSeconds(now));
      if (!r.err) track->Delivered(stats.series, req.body.size());
      // Set at the first retried post only, so the held-back time runs from the start of that post
      // and Waiting is called once per batch.
      if (outcome == Post::kRetried && held.since == 0) {
        held.since = tools::UnixMillis(post_start);
        track->Waiting(held.since);
      }
    }
    if (!r.err) return std::nullopt;
    if (!r.err->transient()) {
      log.Error("RemoteWrite remoteWritePost fail err:{}", r.err);
      return r.err;
    }
    // The receiver's Retry-After may lengthen the wait, never shorten it: "0" or a past date
    // must not turn the backoff off.
    std::chrono::nanoseconds wait = backoff;
    // With a backoff of 400 ms, a Retry-After of 0 still waits 400 ms, 10 s waits 10 s, and 10
    // minutes is cut to the default cap of 5 minutes.
    if (r.retry_after.count() >= 0)
      wait = std::max(backoff,
                      std::min<std::chrono::nanoseconds>(r.retry_after, c.retry.retry_after_max));
    // Doubles the backoff, not the wait, so one long Retry-After does not stretch later waits. By
    // default the steps are 100, 200, 400 ms and so on to 25.6 s, then 30 s.
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, c.retry.max);
    // Tested only after a failed post, so a batch is posted at least once even when a stop is
    // already requested.
    if (rt.StopRequested()) {
      log.Error("RemoteWrite remoteWritePost fail err:{}, attempt:{}, stop requested", r.err,
                attempt);
      return Error(ErrorKind::kStopped, r.err->text());
    }
    log.Error("RemoteWrite remoteWritePost fail err:{}, attempt:{}, retry_in:{}", r.err, attempt,
              tools::FormatDuration(wait));
    // The stop is tested again after the sleep, so a request made during the wait does not lead to
    // another post.
    if (!rt.Sleep(wait) || rt.StopRequested()) {
      log.Error("RemoteWrite stop requested, batch not delivered attempts:{}", attempt);
      return Error(ErrorKind::kStopped, r.err->text());
    }
  }
}

}  // namespace obv::metrics_writer
