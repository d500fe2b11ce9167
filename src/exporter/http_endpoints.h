// The health endpoints: "/", "/health", "/reload"; every other path answers "ok" unless a
// route is added for it ("/metrics", "/status", "/ready", the profiling paths).
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "exporter/http_server.h"

namespace obv::exporter {

// A handler for one path; fills the answer's status, body and content type.
struct ExtraRoute {
  std::string path;  // exact path, or a prefix when it ends with "/"
  std::function<void(const HttpRequest& request, HttpResponse& response)> handler;
  bool long_running = false;  // runs off the server's thread (see HttpHandler)
};

// The plain-text answer of a health path ("ok", "/reload").
std::string HealthAnswer(const std::string& path);

// The health answers for every method and path; routes added with AddRoute win. Routes are
// added before serving; Route is then called from any thread.
class Endpoints {
 public:
  // stop: the process's stop; long answers (profiles) end early once it is requested.
  explicit Endpoints(std::stop_token stop);
  void AddRoute(ExtraRoute route);
  const std::stop_token& stop() const { return stop_; }

  // The handler of a request's path.
  HttpHandler Route(const HttpRequest& request) const;
  // The router the server calls; this object outlives the server.
  HttpRouter Router() const {
    return [this](const HttpRequest& request) { return Route(request); };
  }

 private:
  std::stop_token stop_;
  std::vector<ExtraRoute> routes_;
};

}  // namespace obv::exporter
