/*
 * Tests the path of a metric batch from points to a delivered remote-write request.
 * NewMetricsWriterClient checks the URL and builds a client, and RemoteWrite encodes the points,
 * posts them through the given transport and retries outages until the batch is delivered, refused
 * or the app stops. The fixture replaces the outside world: a fake transport hands out queued
 * answers in order, and the app's clock records sleeps while its log can be searched. Answers
 * therefore have to be queued before the RemoteWrite call that uses them; with nothing queued, the
 * fake reports success.
 */
#include "utils/metrics_writer/remote_write.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdlib>

#include "remote.pb.h"
#include "support/fake_transport.h"
#include "support/outcome.h"
#include "support/test_app.h"

namespace obv::metrics_writer {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = http::TransportError::Kind;

// Compares names with exact case and takes the first match. The marker "<absent>" keeps a missing
// header apart from one that is present but empty.
std::string HeaderOf(const http::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

// Undoes the encoding in reverse order: snappy first, then protobuf. It uses EXPECT because ASSERT
// cannot be used in a function that returns a value.
obv::prompb::WriteRequest DecodeBody(const std::string& body) {
  std::string raw;
  EXPECT_TRUE(snappy::Uncompress(body.data(), body.size(), &raw));
  obv::prompb::WriteRequest req;
  EXPECT_TRUE(req.ParseFromString(raw));
  return req;
}

class RemoteWriteTest : public ::testing::Test {
 protected:
  MetricWriterClient Client(std::string user = "u", std::string pass = "p") {
    auto c = NewMetricsWriterClient("http://127.0.0.1:9090/api/v1/write", seconds(10),
                                    std::move(user), std::move(pass), &t_.app(), transport_);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  // The batch is mixed on purpose. The first point is valid but carries "tag-env", whose hyphen is
  // not allowed in a label name; the second has a dot in its metric name and is dropped whole. One
  // series out of two points is thus what a delivered batch contains.
  std::vector<MetricPoint> Points() {
    std::vector<MetricPoint> pts(2);
    pts[0].Metric = "NimbexVmk_cpu";
    pts[0].TagsMap.Set("instanceId", "i-1");
    pts[0].TagsMap.Set("tag-env", "prod");
    pts[0].Time = 1700000000;
    pts[0].Value = 3;
    pts[1].Metric = "cpu.total";
    return pts;
  }

  testing::TestApp t_;
  testing::FakeTransport transport_;
};

TEST_F(RemoteWriteTest, EmptyListSendsNothing) {
  auto c = Client();
  // An empty list counts as success: std::nullopt is the Status without an error, and the
  // transport is not touched.
  EXPECT_EQ(RemoteWrite(c, {}, t_.app()), std::nullopt);
  EXPECT_TRUE(transport_.Requests().empty());
  EXPECT_TRUE(t_.Logged("INFO RemoteWrite items empty"));
}

TEST_F(RemoteWriteTest, PostsOneRequestWithTheHeadersAndSkipsBadNames) {
  auto c = Client();
  auto pts = Points();
  EXPECT_EQ(RemoteWrite(c, pts, t_.app()), std::nullopt);
  const auto reqs = transport_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const http::Request& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:9090/api/v1/write");
  EXPECT_EQ(r.timeout, seconds(10));
  // The destination is a loopback address, for which no proxy is expected; the
  // ProxyFromEnvironment test below pins the same rule.
  EXPECT_TRUE(r.proxy.empty());
  EXPECT_EQ(HeaderOf(r, "Content-Encoding"), "snappy");
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/x-protobuf");
  EXPECT_EQ(HeaderOf(r, "User-Agent"), "zelqa");
  EXPECT_EQ(HeaderOf(r, "X-Prometheus-Remote-Write-Version"), "0.1.0");
  // "dTpw" is the Base64 form of "u:p", the fixture's default user and password.
  EXPECT_EQ(HeaderOf(r, "Authorization"), "Basic dTpw");

  const auto req = DecodeBody(r.body);
  ASSERT_EQ(req.timeseries_size(), 1);
  ASSERT_EQ(req.timeseries(0).labels_size(), 2);  // __name__ and instanceId; tag-env dropped
  EXPECT_EQ(req.timeseries(0).labels(0).value(), "NimbexVmk_cpu");
  EXPECT_EQ(req.timeseries(0).labels(1).name(), "instanceId");
  // Points carry seconds and the wire carries milliseconds, so 1700000000 becomes 1700000000000.
  EXPECT_EQ(req.timeseries(0).samples(0).timestamp(), 1700000000000);
  EXPECT_TRUE(t_.Logged(
      "ERROR RemoteWrite convert ts fail err:invalid metrics name, dropped:1, first:cpu.total"));
}

TEST_F(RemoteWriteTest, BasicAuthNeedsBothUserAndPassword) {
  // One half of the credentials is missing in each round. The request is still sent, just without
  // an Authorization header.
  for (auto [user, pass] : {std::pair<std::string, std::string>{"u", ""}, {"", "p"}}) {
    auto c = Client(user, pass);
    auto pts = Points();
    RemoteWrite(c, pts, t_.app());
  }
  for (const auto& r : transport_.Requests()) EXPECT_EQ(HeaderOf(r, "Authorization"), "<absent>");
}

TEST_F(RemoteWriteTest, OtherClientErrorsArePermanent) {
  // Only the first line of the answer's body reaches the error text, so "second line" must not
  // show up below.
  transport_.PushResponse(400, "out of order sample\nsecond line\n");
  auto c = Client();
  auto pts = Points();
  const Status out = RemoteWrite(c, pts, t_.app());
  EXPECT_EQ(testing::OutcomeOf(out), ErrorKind::kPermanent);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text(), "server returned HTTP status 400 Bad Request: out of order sample");
  // One request and no sleep: a 400 ends the batch at once, as sending the same bytes again would
  // not change the answer.
  EXPECT_EQ(transport_.Requests().size(), 1u);
  EXPECT_TRUE(t_.clock().Sleeps().empty());
  EXPECT_TRUE(
      t_.Logged("ERROR RemoteWrite remoteWritePost fail err:server returned HTTP status "
                "400 Bad Request: out of order sample"));

  // With an empty body the text still ends in ": ", since the separator is written whether or not
  // a message follows.
  transport_.PushResponse(404, "");
  EXPECT_EQ(RemoteWrite(c, pts, t_.app()), Error("server returned HTTP status 404 Not Found: "));
}

TEST_F(RemoteWriteTest, RetriesOutagesWithBackoffUntilDelivered) {
  // Six answers for one batch: connection error, 503, timeout, 429 and 500 are each retried, and
  // the 204 ends the loop. The lower-case "retry-after" also shows that the header is found
  // whatever its case.
  transport_.PushError(Kind::Connect, "connection refused");
  transport_.PushResponse(503, "unavailable");
  transport_.PushError(Kind::Timeout, "deadline exceeded");
  transport_.PushResponse(429, "slow down", {{"retry-after", "3"}});
  transport_.PushResponse(500, "");
  transport_.PushResponse(204, "");
  auto c = Client();
  auto pts = Points();
  EXPECT_EQ(RemoteWrite(c, pts, t_.app()), std::nullopt);
  const auto reqs = transport_.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) EXPECT_EQ(r.body, reqs[0].body);  // the same batch every time
  // The backoff starts at 100 ms and doubles with each attempt. The fourth wait would be 800 ms,
  // but the 429 asked for 3 s and that replaces it. The step still counts, so the fifth wait is
  // 1600 ms and not 800 ms.
  EXPECT_EQ(t_.clock().Sleeps(), (std::vector<std::chrono::nanoseconds>{
                                     milliseconds(100), milliseconds(200), milliseconds(400),
                                     seconds(3), milliseconds(1600)}));
  EXPECT_TRUE(
      t_.Logged("ERROR RemoteWrite remoteWritePost fail err:connection refused, "
                "attempt:1, retry_in:100ms"));
  EXPECT_TRUE(
      t_.Logged("err:server returned HTTP status 429 Too Many Requests: slow down, "
                "attempt:4, retry_in:3s"));
}

TEST_F(RemoteWriteTest, SelfMetricsCountPostsAndTheBatchHeldBack) {
  selfmon::Registry registry("v", "r", t_.clock());
  auto c = Client();
  // Counting goes through this pointer, set here to the receiver section of the registry that
  // Status() is read from.
  c.track = &registry.receiver();
  transport_.PushResponse(503, "unavailable");
  transport_.PushError(Kind::Connect, "connection refused");
  transport_.PushResponse(204, "");
  // While the batch waits for its retry, it is held back.
  std::vector<std::string> during;
  // The hook runs inside each backoff sleep, the one moment when the batch is neither delivered
  // nor given up. Two failures give two sleeps and so two snapshots.
  t_.clock().OnSleep([&](std::chrono::nanoseconds) {
    const auto s = registry.Status()["receiver"];
    // dump() yields JSON text, so the error strings keep their quotes in the expected values.
    during.push_back(s["waiting_batches"].dump() + " " + s["last_error"]["error"].dump());
  });
  auto pts = Points();
  EXPECT_EQ(RemoteWrite(c, pts, t_.app()), std::nullopt);
  EXPECT_EQ(during, (std::vector<std::string>{
                        "1 \"server returned HTTP status 503 Service Unavailable: unavailable\"",
                        "1 \"connection refused\""}));
  auto s = registry.Status()["receiver"];
  // The counters follow posts, not batches: this one batch made three posts, two retried and one
  // accepted.
  EXPECT_EQ(s["requests"], (nlohmann::json{{"ok", 1}, {"retried", 2}, {"refused", 0}}));
  EXPECT_EQ(s["waiting_batches"], 0);
  EXPECT_EQ(s["samples"], 1);  // the series with a bad name is not sent

  transport_.PushResponse(400, "out of order");
  EXPECT_TRUE(RemoteWrite(c, pts, t_.app()).has_value());
  s = registry.Status()["receiver"];
  // A permanent refusal is counted apart from retries, and the batch does not stay listed as
  // waiting.
  EXPECT_EQ(s["requests"]["refused"], 1);
  EXPECT_EQ(s["waiting_batches"], 0);
}

TEST_F(RemoteWriteTest, BackoffIsCappedAndRetryAfterDatesAreHonoured) {
  // An HTTP date 5 seconds after the fake clock's now.
  std::time_t at = std::chrono::system_clock::to_time_t(t_.clock().Now()) + 5;
  char date[64];
  // An HTTP date needs English day and month names in GMT, which strftime gives in the default C
  // locale.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&at));
  transport_.PushResponse(503, "", {{"Retry-After", date}});
  // Together with the dated 503 before and the 503 and 200 after, this makes 14 answers and
  // therefore 13 sleeps.
  for (int i = 0; i < 11; ++i) transport_.PushResponse(502, "");
  transport_.PushResponse(503, "", {{"Retry-After", "999999999999"}});
  transport_.PushResponse(200, "");
  auto c = Client();
  auto pts = Points();
  EXPECT_EQ(RemoteWrite(c, pts, t_.app()), std::nullopt);
  const auto sleeps = t_.clock().Sleeps();
  // Sleep k would be 100 ms times 2 to the power k: index 8 gives 25.6 s, and index 9 would give
  // 51.2 s but is capped at 30 s. The first and last entries come from Retry-After, which may
  // exceed the 30 s cap but has a limit of its own, 5 minutes.
  ASSERT_EQ(sleeps.size(), 13u);
  EXPECT_EQ(sleeps[0], seconds(5));
  EXPECT_EQ(sleeps[1], milliseconds(200));  // the backoff goes on from where it was
  EXPECT_EQ(sleeps[8], milliseconds(25600));
  EXPECT_EQ(sleeps[9], seconds(30));
  EXPECT_EQ(sleeps[11], seconds(30));
  EXPECT_EQ(sleeps[12], std::chrono::minutes(5));  // Retry-After is cut to its maximum
}

TEST_F(RemoteWriteTest, RetryAfterNowOrPastKeepsTheBackoff) {
  std::time_t past = std::chrono::system_clock::to_time_t(t_.clock().Now()) - 60;
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&past));
  // Neither zero nor a date 60 seconds ago asks for a wait. Taking them literally would make the
  // client retry without a pause, so the normal 100, 200, 400 ms steps are expected.
  transport_.PushResponse(503, "", {{"Retry-After", "0"}});
  transport_.PushResponse(503, "", {{"Retry-After", date}});
  transport_.PushResponse(429, "", {{"Retry-After", "0"}});
  transport_.PushResponse(200, "");
  auto c = Client();
  auto pts = Points();
  EXPECT_EQ(RemoteWrite(c, pts, t_.app()), std::nullopt);
  EXPECT_EQ(t_.clock().Sleeps(), (std::vector<std::chrono::nanoseconds>{
                                     milliseconds(100), milliseconds(200), milliseconds(400)}));
}

// Requests the stop while answering its n-th request.
class StoppingTransport final : public http::Transport {
 public:
  // Keeps a reference to the app, which therefore has to outlive the transport.
  StoppingTransport(testing::TestApp& t, int n) : t_(t), n_(n) {}
  std::expected<http::Response, http::TransportError> Send(const http::Request&) override {
    // The count goes up first, so n = 3 stops the app during the third request. The answer stays a
    // retryable 503, which leaves the stop as the reason for the loop to end.
    if (++sent_ == n_) t_.Stop();
    return http::Response{503, {}, "down"};
  }
  int sent() const { return sent_; }

 private:
  testing::TestApp& t_;
  int n_;
  int sent_ = 0;
};

TEST_F(RemoteWriteTest, StopDuringRetriesLeavesTheBatchUndelivered) {
  StoppingTransport stopping(t_, 3);
  auto c = NewMetricsWriterClient("https://prom.example:443/write", seconds(10), "", "", &t_.app(),
                                  stopping);
  ASSERT_TRUE(c.has_value());
  auto pts = Points();
  // A stop is reported apart from a permanent error, so the caller can tell an undelivered batch
  // from a refused one.
  EXPECT_EQ(testing::OutcomeOf(RemoteWrite(*c, pts, t_.app())), ErrorKind::kStopped);
  EXPECT_EQ(stopping.sent(), 3);
  EXPECT_TRUE(t_.Logged("attempt:3, stop requested"));
}

TEST_F(RemoteWriteTest, EndpointMustBeAnHttpUrl) {
  // In turn: nothing at all, no http scheme, a different scheme, no host, and a space in the host.
  for (std::string bad : {"", "prom:9090/write", "ftp://h/x", "http://", "http://a b/x"}) {
    auto c = NewMetricsWriterClient(bad, seconds(10), "", "", &t_.app(), transport_);
    EXPECT_FALSE(c.has_value()) << bad;
  }
  EXPECT_TRUE(t_.Logged("ERROR NewMetricsWriterClient parse destUrl fail err:parse \"ftp://h/x\""));
  // The scheme is matched without regard to case, a bracketed IPv6 host is accepted, and the app
  // pointer may be null.
  EXPECT_TRUE(NewMetricsWriterClient("HTTPS://[::1]:9/w", seconds(1), "", "", nullptr, transport_)
                  .has_value());

  // The password of a URL is masked in the error and the line, and in the name shown later.
  auto refused =
      NewMetricsWriterClient("ftp://rw:pw-sekrit1@h/x", seconds(10), "", "", &t_.app(), transport_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "parse \"ftp://rw:******@h/x\": invalid remote write URL");
  EXPECT_FALSE(t_.Logged("pw-sekrit1"));
  auto ok = NewMetricsWriterClient("http://rw:pw-sekrit1@[::1]:9/w", seconds(1), "", "", nullptr,
                                   transport_);
  ASSERT_TRUE(ok.has_value());
  // The client keeps the URL as given, password included, next to the masked copy meant for
  // display.
  EXPECT_EQ(ok->url, "http://rw:pw-sekrit1@[::1]:9/w");
  EXPECT_EQ(ok->shown_url, "http://rw:******@[::1]:9/w");
}

TEST(StatusLine, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusLine(400), "400 Bad Request");
  EXPECT_EQ(StatusLine(503), "503 Service Unavailable");
  // A code without a known reason keeps the space after the number and leaves the reason empty.
  EXPECT_EQ(StatusLine(599), "599 ");
}

// Sets environment variables for one test and restores them.
class ScopedEnv {
 public:
  // Saves and clears all six proxy variables before setting the given ones, so the settings of the
  // machine that runs the test cannot change the result.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* old = std::getenv(name);
      // The optional tells a variable that was unset from one that was set to an empty string; the
      // destructor removes the former and restores the latter.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k, v, 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProxyFromEnvironment, SchemeNoProxyAndLoopback) {
  // One variable is in upper case and one in lower case, so both spellings have to be read.
  ScopedEnv env({{"HTTP_PROXY", "http://px:3128"},
                 {"https_proxy", "http://spx:3128"},
                 {"NO_PROXY", "internal.example, .corp:8080"}});
  EXPECT_EQ(ProxyFromEnvironment("http://prom.example/w"), "http://px:3128");
  EXPECT_EQ(ProxyFromEnvironment("https://prom.example/w"), "http://spx:3128");
  EXPECT_EQ(ProxyFromEnvironment("http://internal.example/w"), "");
  // An entry without a leading dot covers the host itself and its subdomains. The match has to
  // begin at a dot, which is why "xinternal.example" below still goes through the proxy.
  EXPECT_EQ(ProxyFromEnvironment("http://a.internal.example/w"), "");
  EXPECT_EQ(ProxyFromEnvironment("http://xinternal.example/w"), "http://px:3128");
  // The entry is ".corp:8080" and this URL uses the default port 80, yet it matches: the port of
  // an entry is not compared.
  EXPECT_EQ(ProxyFromEnvironment("http://db.corp/w"), "");
  // Loopback hosts bypass the proxy although NO_PROXY does not list them.
  EXPECT_EQ(ProxyFromEnvironment("http://127.0.0.1:9090/w"), "");
  EXPECT_EQ(ProxyFromEnvironment("http://localhost:9090/w"), "");
}

}  // namespace
}  // namespace obv::metrics_writer
