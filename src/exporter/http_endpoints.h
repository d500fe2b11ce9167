// The health endpoints: "/", "/health", "/reload"; every other path answers "ok" unless a
// route is added for it ("/metrics", "/status", "/ready", the profiling paths).
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace obv::exporter {

// A handler for one path; returns the content type and fills the body and status.
struct ExtraRoute {
  std::string path;  // exact path, or a prefix when it ends with "/"
  std::function<void(const void* request, void* response)> handler;  // httplib types
};

// The plain-text answer of a health path ("ok", "/reload").
std::string HealthAnswer(const std::string& path);

// Registers the health answers for every method and path; routes added with AddRoute win.
class Endpoints {
 public:
  // stop: the process's stop; long answers (profiles) end early once it is requested.
  Endpoints(httplib::Server& server, std::stop_token stop);
  void AddRoute(ExtraRoute route);
  const std::stop_token& stop() const { return stop_; }

 private:
  void Dispatch(const void* req, void* res);
  httplib::Server& server_;
  std::stop_token stop_;
  std::vector<ExtraRoute> routes_;
};

}  // namespace obv::exporter
