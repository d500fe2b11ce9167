#include "cloudsim/simulator.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cloudsim/auth.h"
#include "cloudsim/metric_meta.h"
#include "cloudsim/monitor_data.h"

namespace obv::cloudsim {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

std::string RpcRoute(std::string_view service, std::string_view action, std::string_view version) {
  return fmt::format("rpc\x1f{}\x1f{}\x1f{}", service, action, version);
}
std::string RpcActionRoute(std::string_view service, std::string_view action) {
  return fmt::format("act\x1f{}\x1f{}", service, action);
}
std::string PathRoute(std::string_view service, std::string_view method, std::string_view path) {
  return fmt::format("path\x1f{}\x1f{}\x1f{}", service, method, path);
}

// A request id shaped like a UUID, unique within a run and repeatable with the seed.
std::string RequestId(uint64_t seed, uint64_t n) {
  auto mix = [](uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  const uint64_t a = mix(seed * 0x100000001b3ULL ^ n), b = n;
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                     (b >> 48) & 0xffff, b & 0xffffffffffffULL);
}

}  // namespace

Simulator::Simulator(std::shared_ptr<const World> world, SimOptions options, const Clock& clock)
    : world_(std::move(world)), options_(std::move(options)), clock_(clock) {
  for (const auto& svc : world_->services) {
    const ServiceKind kind = KindOf(svc.name);
    for (auto host : svc.hosts) {
      ReplaceAll(host, "{domain}", world_->domain);
      host = Lower(host);
      if (host.find("{region}") == std::string::npos) {
        hosts_.emplace(host, HostRoute{svc.name, kind, {}});
        continue;
      }
      for (const auto& region : world_->regions) {
        auto h = host;
        ReplaceAll(h, "{region}", Lower(region));
        hosts_.emplace(h, HostRoute{svc.name, kind, region});
      }
    }
  }

  monitor_ = std::make_unique<MonitorData>(*world_);
  const MonitorData* m = monitor_.get();
  AddOperation({"monitor", "Cursor", "2019-01-01", "", "",
                [m](const CallContext& c) { return m->Cursor(c); }});
  AddOperation({"monitor", "BatchExport", "2019-01-01", "", "",
                [m](const CallContext& c) { return m->BatchExport(c); }});
  AddOperation({"monitor", "DescribeMetricMetaList", "2019-01-01", "", "", DescribeMetricMetaList});
}

Simulator::~Simulator() = default;

ServiceKind Simulator::KindOf(std::string_view service) const {
  return service == "bvs" ? ServiceKind::ObjectStorage : ServiceKind::Api;
}

void Simulator::AddOperation(Operation op) {
  auto& e = ops_.emplace_back();
  e.op = std::move(op);
  if (e.op.rpc()) {
    routes_[RpcRoute(e.op.service, e.op.action, e.op.version)] = &e;
    routes_[RpcActionRoute(e.op.service, e.op.action)] = &e;
  } else {
    routes_[PathRoute(e.op.service, e.op.method, e.op.path)] = &e;
  }
}

SimResponse Simulator::Handle(const SimRequest& req) {
  const size_t qmark = req.target.find('?');
  const std::string_view target(req.target);
  const std::string_view path = target.substr(0, qmark);
  const std::string_view query =
      qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);

  const std::string rid = RequestId(options_.seed, seq_.fetch_add(1, std::memory_order_relaxed));
  std::string host = Lower(req.host);
  if (const size_t colon = host.rfind(':');
      colon != std::string::npos && host.find(']', colon) == std::string::npos)
    host.resize(colon);

  auto unrouted = [](SimResponse r) { return r; };
  auto hit = hosts_.find(host);
  if (hit == hosts_.end())
    return unrouted(ApiError(404, "InvalidEndpoint.NotFound",
                             fmt::format("The host \"{}\" is no endpoint of this cloud.", host),
                             rid, host));
  const HostRoute& route = hit->second;

  Params params = ParseQuery(query);
  if (route.kind == ServiceKind::ObjectStorage) {
    auto it = routes_.find(PathRoute(route.service, req.method, path));
    if (it == routes_.end())
      return unrouted(BvsError(501, "NotImplemented",
                               "A header or operation you provided implies functionality that is "
                               "not implemented.",
                               rid, host));
    return Dispatch(*it->second, req, route, host, path, params, rid);
  }

  // RPC parameters may also come as a form body; a form parameter wins over a query one.
  const bool form = Lower(FindHeader(req.headers, "Content-Type"))
                        .starts_with("application/x-www-form-urlencoded");
  const bool rpc = params.contains("Action") ||
                   (form && !req.body.empty() && ParseQuery(req.body).contains("Action"));
  if (rpc) {
    if (form && !req.body.empty())
      for (auto& [k, v] : ParseQuery(req.body)) params[k] = std::move(v);
    const auto& action = params["Action"];
    const auto version = Param(params, "Version");
    auto it = routes_.find(RpcRoute(route.service, action, version));
    if (it == routes_.end()) {
      if (routes_.contains(RpcActionRoute(route.service, action)))
        return unrouted(ApiError(400, "InvalidVersion",
                                 fmt::format("Specified parameter Version \"{}\" is not valid for "
                                             "the action {}.",
                                             version, action),
                                 rid, host));
      return unrouted(ApiError(404, "InvalidAction.NotFound",
                               fmt::format("Specified api \"{}\" is not found, please check your "
                                           "url and method.",
                                           action),
                               rid, host));
    }
    return Dispatch(*it->second, req, route, host, path, params, rid);
  }
  auto it = routes_.find(PathRoute(route.service, req.method, path));
  if (it == routes_.end())
    return unrouted(ApiError(404, "InvalidAction.NotFound",
                             fmt::format("Specified api \"{} {}\" is not found, please check your "
                                         "url and method.",
                                         req.method, path),
                             rid, host));
  return Dispatch(*it->second, req, route, host, path, params, rid);
}

SimResponse Simulator::Dispatch(OpEntry& e, const SimRequest& req, const HostRoute& route,
                                std::string_view host, std::string_view path, const Params& params,
                                std::string_view rid) {
  const TimePoint now = clock_.Now();
  const bool bvs = route.kind == ServiceKind::ObjectStorage;

  std::expected<Caller, Refusal> caller =
      bvs          ? VerifyBvs(*world_, req.method, path, params, req.headers, now)
      : e.op.rpc() ? VerifyRpc(*world_, req.method, params, now)
                   : VerifyRoa(*world_, req.method, path, params, req.headers, now);
  if (!caller) {
    const auto& r = caller.error();
    return bvs ? BvsError(r.status, r.code, r.message, rid, host, r.string_to_sign)
               : ApiError(r.status, r.code, r.message, rid, host);
  }
  const CallContext call{*world_, *caller->account, *caller->key, req, req.method, path, params,
                         host,    route.region,     rid,          now};
  return e.op.handler(call);
}

}  // namespace obv::cloudsim
