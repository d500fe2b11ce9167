#include "exporter/server_gate.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace obv::exporter {
namespace {

using namespace std::chrono_literals;

// Binds server to a free loopback port and serves until stopped.
bool BindAndListen(httplib::Server& server) {
  return server.bind_to_any_port("127.0.0.1") > 0 && server.listen_after_bind();
}

// A stop at each moment of start-up ends serving: before Serve, between Serve's decision and the
// accept loop (the server's own stop would be lost there), and while listening.
TEST(ServerGate, StopHoldsWheneverItComes) {
  {
    httplib::Server server;
    ServerGate gate(server);
    auto stopped = std::async(std::launch::async, [&] { return gate.Stop(10s); });
    while (!gate.StopRequested()) std::this_thread::yield();
    bool listened = false;
    EXPECT_FALSE(gate.Serve([&] { return listened = true; }));
    EXPECT_FALSE(listened);
    EXPECT_TRUE(stopped.get());
  }
  {
    httplib::Server server;
    ServerGate gate(server);
    std::future<bool> stopped;
    auto served = std::async(std::launch::async, [&] {
      return gate.Serve([&] {
        // The stop arrives after Serve decided to listen, before the accept loop runs.
        stopped = std::async(std::launch::async, [&] { return gate.Stop(10s); });
        while (!gate.StopRequested()) std::this_thread::yield();
        return BindAndListen(server);
      });
    });
    if (served.wait_for(10s) != std::future_status::ready) {
      server.stop();
      FAIL() << "a stop was lost";
    }
    EXPECT_TRUE(served.get());
    EXPECT_TRUE(stopped.get());
  }
  {
    httplib::Server server;
    ServerGate gate(server);
    auto served = std::async(std::launch::async,
                             [&] { return gate.Serve([&] { return BindAndListen(server); }); });
    while (!server.is_running()) std::this_thread::yield();
    EXPECT_TRUE(gate.Stop(10s));
    EXPECT_TRUE(served.get());
  }
}

}  // namespace
}  // namespace obv::exporter
