/*
 * Exercises DefaultTransport() end to end against HTTP servers that run inside the test process.
 * The usual path is: register a handler that records the request in Seen, start the server, send
 * one Request, then compare both what arrived on the wire and what came back. Send() returns
 * either a response, whatever its status, or a TransportError with a kind, so a 302 is a value
 * here and a timeout is an error.
 */
#include "utils/http/transport.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <cstdlib>

#include "support/test_app.h"
#include "utils/http/local_server.h"
#include "utils/tools/mutex.h"

namespace obv::http {
namespace {

using testing::ClosedPort;
using testing::LocalServer;
using testing::Seen;

TEST(TransportTest, SendsMethodHeadersBodyAndReadsTheAnswer) {
  LocalServer<> s;
  Seen seen;
  s.server().Post("/p", [&](const httplib::Request& r, httplib::Response& w) {
    seen.Add(r);
    w.status = 201;
    w.set_header("X-Answer-Id", "abc");
    w.set_content("done", "text/plain");
  });
  s.Start();

  Request req;
  req.method = "POST";
  // The query carries an escaped space so that the target check below proves the URL goes out byte
  // for byte, neither decoded nor escaped a second time.
  req.url = "http://" + s.Addr() + "/p?a=1&b=%20";
  req.headers = {{"x-lower-name", "v1"}};
  req.body = "payload";
  auto r = DefaultTransport().Send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "done");
  // Header() ignores case, so "x-answer-ID" finds "X-Answer-Id". A missing header reads as an
  // empty string, not as an error.
  EXPECT_EQ(r->Header("x-answer-ID"), "abc");
  EXPECT_EQ(r->Header("missing"), "");

  auto got = seen.Last();
  EXPECT_EQ(got.target, "/p?a=1&b=%20");
  EXPECT_EQ(got.body, "payload");
  EXPECT_EQ(got.get_header_value("x-lower-name"), "v1");
  // libcurl's own defaults stay out unless asked for.
  EXPECT_FALSE(got.has_header("Accept"));
  EXPECT_FALSE(got.has_header("Expect"));
  // Without a header from the caller, libcurl would label a POST body as a URL-encoded form.
  EXPECT_FALSE(got.has_header("Content-Type"));
  EXPECT_EQ(got.version, "HTTP/1.1");
}

TEST(TransportTest, ConnectToKeepsHostAndEnvironmentProxyIsIgnored) {
  LocalServer<> s;
  Seen seen;
  s.server().Get("/x", [&](const httplib::Request& r, httplib::Response& w) {
    seen.Add(r);
    w.set_content("ok", "text/plain");
  });
  s.Start();
  // A proxy in the environment that would fail every request if it were used.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);

  Request req;
  // Names under .test do not resolve in public DNS, so the request can arrive only if connect_to
  // replaces the address while the Host header still comes from the URL.
  req.url = "http://api.example.test/x";
  req.connect_to = s.Addr();
  // The result is kept and the variables are removed before the first ASSERT, because a failed
  // ASSERT leaves the test at once and the proxy settings would leak into later tests of this
  // process.
  auto r = DefaultTransport().Send(req);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(seen.Last().get_header_value("Host"), "api.example.test");
}

TEST(TransportTest, ProxyGetsTheRequestAndItsCredentialsOnly) {
  LocalServer<> proxy;
  Seen seen;
  // The pattern matches everything because a proxied request names a whole URL as its target, not
  // a path.
  proxy.server().Get(".*", [&](const httplib::Request& r, httplib::Response& w) {
    seen.Add(r);
    w.set_content("via proxy", "text/plain");
  });
  proxy.Start();

  Request req;
  req.url = "http://origin.example.test:8080/p?q=1";
  // The escapes keep the URL parseable: %40 is the "@" inside the user name and %3A the ":" inside
  // the password, which would otherwise read as separators.
  req.proxy = "http://us%40er:p%3Ass@" + proxy.Addr();
  auto r = DefaultTransport().Send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "via proxy");
  auto got = seen.Last();
  EXPECT_EQ(got.target, "http://origin.example.test:8080/p?q=1");
  // Basic scheme with the decoded user and password: "us@er:p:ss".
  EXPECT_EQ(got.get_header_value("Proxy-Authorization"), "Basic dXNAZXI6cDpzcw==");
  // Proxy credentials must not turn up in the header meant for the origin.
  EXPECT_FALSE(got.has_header("Authorization"));
}

TEST(TransportTest, ReusesConnectionsAcrossRequests) {
  LocalServer<> s;
  Seen seen;
  s.server().Get("/r", [&](const httplib::Request& r, httplib::Response& w) {
    seen.Add(r);
    w.set_content("ok", "text/plain");
  });
  // The server must keep the connection open for more than one request, or the second Send() would
  // have to connect again whatever the client does.
  s.server().set_keep_alive_max_count(5);
  s.server().set_keep_alive_timeout(1);
  s.Start();
  Request req;
  req.url = "http://" + s.Addr() + "/r";
  ASSERT_TRUE(DefaultTransport().Send(req).has_value());
  ASSERT_TRUE(DefaultTransport().Send(req).has_value());
  auto all = seen.All();
  ASSERT_EQ(all.size(), 2u);
  // The same client port on both requests means that they shared one TCP connection.
  EXPECT_EQ(all[0].remote_port, all[1].remote_port);
}

TEST(TransportTest, FollowsRedirectsOnlyWhenAsked) {
  LocalServer<> s;
  s.server().Get("/a",
                 [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/b", 302); });
  s.server().Get("/b", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("landed", "text/plain");
  });
  s.Start();
  Request req;
  req.url = "http://" + s.Addr() + "/a";
  auto plain = DefaultTransport().Send(req);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 302);
  // Only the flag changes between the two sends, so the default is shown to hand the 302 back to
  // the caller.
  req.follow_redirects = true;
  auto followed = DefaultTransport().Send(req);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "landed");
}

TEST(TransportTest, ClassifiesTimeoutsAndRefusedConnections) {
  // Declared before the server: its handler may still read them while the server stops.
  tools::Mutex mu;
  tools::CondVar cv;
  bool release = false;
  LocalServer<> s;
  // The handler blocks until the test releases it, so no answer can beat the 200 ms limit.
  s.server().Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
    tools::MutexLock l(mu);
    while (!release) cv.Wait(mu);
    w.set_content("late", "text/plain");
  });
  s.Start();

  Request slow;
  slow.url = "http://" + s.Addr() + "/slow";
  // The connect limit is far above the total one. Connecting to the local server is quick, so it
  // is the total limit that runs out.
  slow.connect_timeout = std::chrono::milliseconds(2000);
  slow.timeout = std::chrono::milliseconds(200);
  auto r = DefaultTransport().Send(slow);
  {
    // The release comes before the assertions, since a failed ASSERT would leave the handler
    // waiting while the server stops. Setting the flag under the mutex keeps the handler from
    // missing the wakeup between its check and its wait.
    tools::MutexLock l(mu);
    release = true;
  }
  cv.NotifyAll();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportError::Kind::Timeout) << r.error().message;

  Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  auto e = DefaultTransport().Send(refused);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, TransportError::Kind::Connect) << e.error().message;
  EXPECT_FALSE(e.error().message.empty());
}

TEST(TransportTest, UntrustedCertificateIsATlsFailure) {
  testing::TempDir dir;
  // Creates a self-signed certificate, which no trust store vouches for. The key is left
  // unencrypted (-nodes) so that the server can load it without a passphrase. The test needs the
  // openssl program on the PATH.
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
      " -keyout " +
      dir.File("key.pem") + " -out " + dir.File("cert.pem") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  LocalServer<httplib::SSLServer> s(dir.File("cert.pem").c_str(), dir.File("key.pem").c_str());
  s.server().Get("/t", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("secure", "text/plain");
  });
  s.Start();

  Request req;
  req.url = "https://localhost:" + std::to_string(s.port()) + "/t";
  // The URL keeps "localhost", the name in the certificate, while the connection goes to the
  // server's own address however that name resolves.
  req.connect_to = s.Addr();
  auto r = DefaultTransport().Send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportError::Kind::Tls) << r.error().message;

  // The same request succeeds once verification is off, which shows that the certificate was the
  // sole obstacle.
  req.verify_tls = false;
  auto ok = DefaultTransport().Send(req);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->body, "secure");
}

}  // namespace
}  // namespace obv::http
