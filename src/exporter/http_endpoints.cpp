#include "exporter/http_endpoints.h"

#include <httplib.h>

namespace obv::exporter {

std::string HealthAnswer(const std::string& path) {
  if (path == "/reload") return "/reload";
  return "ok";
}

Endpoints::Endpoints(httplib::Server& server, std::stop_token stop)
    : server_(server), stop_(std::move(stop)) {
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(&req, &res);
  };
  const char* any = R"(.*)";
  server_.Get(any, handler);
  server_.Post(any, handler);
  server_.Put(any, handler);
  server_.Patch(any, handler);
  server_.Delete(any, handler);
  server_.Options(any, handler);
}

void Endpoints::AddRoute(ExtraRoute route) { routes_.push_back(std::move(route)); }

void Endpoints::Dispatch(const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  for (const auto& r : routes_) {
    const bool prefix = !r.path.empty() && r.path.back() == '/';
    if (req.path == r.path || (prefix && req.path.starts_with(r.path))) {
      r.handler(request, response);
      return;
    }
  }
  res.status = 200;
  res.set_content(HealthAnswer(req.path), "text/plain; charset=utf-8");
}

}  // namespace obv::exporter
