/*
 * Picks the handler for a request path from the added routes and falls back to a plain-text health
 * answer with status 200.
 */
#include "exporter/http_endpoints.h"

namespace obv::exporter {

std::string HealthAnswer(const std::string& path) {
  if (path == "/reload") return "/reload";
  return "ok";
}

Endpoints::Endpoints(std::stop_token stop) : stop_(std::move(stop)) {}

void Endpoints::AddRoute(ExtraRoute route) { routes_.push_back(std::move(route)); }

HttpHandler Endpoints::Route(const HttpRequest& request) const {
  // The first match in the order of adding wins.
  for (const auto& r : routes_) {
    // "/debug/" takes "/debug/x" but not "/debug".
    const bool prefix = !r.path.empty() && r.path.back() == '/';
    if (request.path == r.path || (prefix && request.path.starts_with(r.path))) {
      return HttpHandler{r.handler, r.long_running};
    }
  }
  return HttpHandler{[](const HttpRequest& req, HttpResponse& res) {
                       res.status = 200;
                       res.Set(HealthAnswer(req.path), "text/plain; charset=utf-8");
                     },
                     false};
}

}  // namespace obv::exporter
