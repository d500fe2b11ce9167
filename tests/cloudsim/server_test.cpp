// The simulator on a real socket (127.0.0.1, port 0) and its command line.
#include "cloudsim/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "cloudsim/cli.h"
#include "sim_fixture.h"

namespace obv::cloudsim {
namespace {

using namespace testing;

// Signs a Cursor call with the test client, posts it with httplib and then reads the simulator's
// own counters over the same connection settings.
TEST(CloudsimServer, ServesSignedRequestsAndStatsOverHttp) {
  SimFixture f;
  f.clock.Advance(std::chrono::system_clock::now() - f.clock.Now());  // near the wall clock
  HttpServer server(f.sim, ServerOptions{"127.0.0.1", 0, 4, false});
  const auto port = server.Start();
  ASSERT_TRUE(port) << port.error().text();
  httplib::Client client("127.0.0.1", *port);

  const auto s =
      SignRpc(kAk1, kMonitorHost, "Cursor",
              {{"Namespace", "nbx_vmk_dashboard"},
               {"Metric", "cpu_total"},
               {"Period", "60"},
               {"Matchers", R"([{"Label":"userId","Value":"100","Operator":"EQUALS"}])"}},
              f.clock.Now());
  httplib::Headers headers;
  for (const auto& [k, v] : s.request.headers) headers.emplace(k, v);
  // Names the monitor service explicitly; otherwise httplib would fill in the local address it
  // connects to.
  headers.emplace("Host", kMonitorHost);
  // The body is empty because an RPC call carries its parameters and signature in the query
  // string.
  auto res =
      client.Post(s.request.target.c_str(), headers, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(nlohmann::json::parse(res->body)["Success"], true);
  EXPECT_FALSE(res->get_header_value("x-nbx-request-id").empty());

  // The statistics path is read without a signature. The count of one shows that the Cursor call
  // above was recorded.
  auto stats = client.Get("/_sim/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(nlohmann::json::parse(stats->body)["operations"]["monitor:Cursor"]["requests"], 1);
  server.Stop();
}

TEST(CloudsimCli, Flags) {
  // Covers both ways to give a value, "--port=0" and "--seed 42", as well as a switch without one.
  auto o = ParseArgs({"--world", "w.yml", "--port=0", "--seed", "42", "--threads", "8", "--knob",
                      "BatchExport.throttle=0.5", "--access-log", "--bind", "0.0.0.0"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->world, "w.yml");
  EXPECT_EQ(o->server.port, 0);
  EXPECT_EQ(o->server.threads, 8);
  EXPECT_EQ(o->server.bind, "0.0.0.0");
  EXPECT_TRUE(o->server.access_log);
  EXPECT_EQ(o->sim.seed, 42u);
  EXPECT_EQ(o->sim.knobs.at("BatchExport").throttle, 0.5);
  // Without --port the server's port is 18080.
  EXPECT_EQ(ParseArgs({"--world", "w"})->server.port, 18080);

  // The expected text only has to occur somewhere in the error, so wording around it may change.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case bad[] = {
      {{}, "--world FILE is required"},
      {{"--world"}, "--world needs a value"},
      {{"--world", "w", "--port", "70000"}, "--port needs a number from 0 to 65535"},
      {{"--world", "w", "--seed", "-1"}, "--seed needs a number"},
      {{"--world", "w", "--knob", "x"}, "expected OPERATION.KNOB=VALUE"},
      {{"--world", "w", "--verbose"}, "unknown argument \"--verbose\""},
  };
  for (const auto& c : bad) {
    auto r = ParseArgs(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  // Help is accepted without --world, which an empty command line is refused for.
  EXPECT_TRUE(ParseArgs({"--help"})->help);
}

}  // namespace
}  // namespace obv::cloudsim
