/*
 * Answers simulated cloud requests from tables built once at start. The constructor merges the
 * fault knobs, expands the services' host patterns into a host table and registers the operations
 * under string route keys. Handle() turns the host into a service and the action or path into an
 * operation. Dispatch() then verifies the caller, applies the rate limit, draws a fault decision
 * and runs the handler. Requests change shared state through the atomic counters and the rate
 * limiter, while the host and route tables are read without a lock and so must be complete before
 * the first request.
 */
#include "cloudsim/simulator.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cloudsim/auth.h"
#include "cloudsim/faults.h"
#include "cloudsim/metric_meta.h"
#include "cloudsim/monitor_data.h"
#include "cloudsim/ops_account.h"
#include "cloudsim/ops_describe.h"
#include "utils/tools/ascii_case.h"

namespace obv::cloudsim {

namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: it would match at every position and the loop
// would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// The three kinds of key share one map. The leading word keeps the kinds apart, and the control
// character between the parts keeps "ab" + "c" from reading like "a" + "bc".
std::string RpcRoute(std::string_view service, std::string_view action, std::string_view version) {
  return fmt::format("rpc\x1f{}\x1f{}\x1f{}", service, action, version);
}
// Key without the version. Handle() only tests whether it exists, to tell a wrong version from an
// unknown action.
std::string RpcActionRoute(std::string_view service, std::string_view action) {
  return fmt::format("act\x1f{}\x1f{}", service, action);
}
std::string PathRoute(std::string_view service, std::string_view method, std::string_view path) {
  return fmt::format("path\x1f{}\x1f{}\x1f{}", service, method, path);
}

// A request id shaped like a UUID, unique within a run and repeatable with the seed.
std::string RequestId(uint64_t seed, uint64_t n) {
  // Each step can be undone on 64 bits, so two different inputs never give the same result.
  auto mix = [](uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  // The first half of the id is scrambled from seed and number, the second half is the plain
  // number, which is what makes the id unique. Request 5 ends in "-0000-000000000005" whatever the
  // seed.
  const uint64_t a = mix(seed * 0x100000001b3ULL ^ n), b = n;
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                     (b >> 48) & 0xffff, b & 0xffffffffffffULL);
}

}  // namespace

Simulator::Simulator(std::shared_ptr<const World> world, SimOptions options, const Clock& clock)
    : world_(std::move(world)), options_(std::move(options)), clock_(clock) {
  // Knobs: the command line's over the world file's, field by field.
  auto knobs = world_->knobs;
  // An operation the world does not mention gets an empty set here, so the command line's fields
  // stand alone. This must come before the first AddOperation(), which resolves its knobs from the
  // merged map.
  for (const auto& [op, set] : options_.knobs) knobs[op] = set.Over(knobs[op]);
  options_.knobs = std::move(knobs);

  for (const auto& svc : world_->services) {
    const ServiceKind kind = KindOf(svc.name);
    // The host is a copy because the placeholders are edited in place. Lower-casing follows the
    // domain's insertion so that the domain is covered too; Handle() looks hosts up in lower case.
    for (auto host : svc.hosts) {
      ReplaceAll(host, "{domain}", world_->domain);
      host = tools::Lower(host);
      if (host.find("{region}") == std::string::npos) {
        // emplace keeps an existing entry, so when two services claim one host the service listed
        // first has it. The region stays empty for a central host.
        hosts_.emplace(host, HostRoute{svc.name, kind, {}});
        continue;
      }
      // One entry for each region: "bvs.{region}.{domain}" with region "North-1" and domain
      // "example.test" gives the host "bvs.north-1.example.test", while the route keeps the
      // spelling "North-1" for the handlers. A world without regions gets no regional hosts.
      for (const auto& region : world_->regions) {
        auto h = host;
        ReplaceAll(h, "{region}", tools::Lower(region));
        hosts_.emplace(h, HostRoute{svc.name, kind, region});
      }
    }
  }

  monitor_ = std::make_unique<MonitorData>(*world_);
  // The handlers hold this plain pointer. It stays valid because monitor_ is declared before ops_
  // and is therefore destroyed after the handlers.
  const MonitorData* m = monitor_.get();
  AddOperation({"monitor", "Cursor", "2019-01-01", "", "",
                [m](const CallContext& c) { return m->Cursor(c); }});
  AddOperation({"monitor", "BatchExport", "2019-01-01", "", "",
                [m](const CallContext& c) { return m->BatchExport(c); }});
  AddOperation({"monitor", "DescribeMetricMetaList", "2019-01-01", "", "", DescribeMetricMetaList});
  RegisterDescribeOperations(*this);
  RegisterAccountOperations(*this);
}

// Defined here because the header only forward-declares MonitorData, and the unique_ptr needs the
// full type to delete it.
Simulator::~Simulator() = default;

// The kind decides the routing, the signature check and the error format of a service.
ServiceKind Simulator::KindOf(std::string_view service) const {
  return service == "bvs" ? ServiceKind::ObjectStorage : ServiceKind::Api;
}

// The entry is built in place in a deque: its atomics cannot be moved, and routes_ keeps pointers
// that later additions must not invalidate.
void Simulator::AddOperation(Operation op) {
  auto& e = ops_.emplace_back();
  e.key = op.Key();
  // The same action in one service under two versions: tell them apart in the statistics.
  for (const auto& other : ops_)
    if (&other != &e && other.key == e.key && other.op.version != op.version) {
      // The earlier entry keeps its plain key. If "monitor:BatchExport" exists and version
      // 2020-01-01 is added, the new one is counted as "monitor:BatchExport@2020-01-01".
      e.key += "@" + op.version;
      break;
    }
  // Resolved once, so later requests read fixed knobs. It has to precede the move of op, which
  // empties the names used here.
  e.knobs = ResolveKnobs(options_.knobs, op.service, op.action);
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
  // Answered before a sequence number is drawn, so polling the statistics changes neither the
  // request ids nor the counters.
  if (path.starts_with("/_sim/")) return Internal(path);

  const std::string rid = RequestId(options_.seed, seq_.fetch_add(1, std::memory_order_relaxed));
  std::string host = tools::Lower(req.host);
  // Cuts the port at the last colon unless a "]" follows it: "a.test:8080" becomes "a.test",
  // "[::1]:80" becomes "[::1]", and a bare "[::1]" stays whole.
  if (const size_t colon = host.rfind(':');
      colon != std::string::npos && host.find(']', colon) == std::string::npos)
    host.resize(colon);

  // Counts a request that reaches no operation; the others are counted by Dispatch() under their
  // operation.
  auto unrouted = [&](SimResponse r) {
    unrouted_.requests.fetch_add(1, std::memory_order_relaxed);
    return r;
  };
  auto hit = hosts_.find(host);
  if (hit == hosts_.end())
    return unrouted(ApiError(404, "InvalidEndpoint.NotFound",
                             fmt::format("The host \"{}\" is no endpoint of this cloud.", host),
                             rid, host));
  const HostRoute& route = hit->second;

  Params params = ParseQuery(query);
  if (route.kind == ServiceKind::ObjectStorage) {
    // The path must match exactly and the query plays no part in the choice.
    auto it = routes_.find(PathRoute(route.service, req.method, path));
    if (it == routes_.end())
      return unrouted(BvsError(501, "NotImplemented",
                               "A header or operation you provided implies functionality that is "
                               "not implemented.",
                               rid, host));
    return Dispatch(*it->second, req, route, host, path, params, rid);
  }

  // RPC parameters may also come as a form body; a form parameter wins over a query one.
  const bool form = tools::Lower(FindHeader(req.headers, "Content-Type"))
                        .starts_with("application/x-www-form-urlencoded");
  // A path-style request (signed in its Authorization header) is routed by its path even when
  // its query happens to carry an "Action".
  const bool roa = tools::Lower(FindHeader(req.headers, "Authorization")).starts_with("nbx ");
  // The body is parsed only when the query has no "Action" of its own.
  const bool rpc = !roa && (params.contains("Action") ||
                            (form && !req.body.empty() && ParseQuery(req.body).contains("Action")));
  if (rpc) {
    // Merged before Dispatch(), so the signature check and the handler both see the form's
    // parameters.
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

// The order of steps matters: only a verified caller is charged to the rate limit, and only an
// admitted request draws a fault number.
SimResponse Simulator::Dispatch(OpEntry& e, const SimRequest& req, const HostRoute& route,
                                std::string_view host, std::string_view path, const Params& params,
                                std::string_view rid) {
  auto& c = e.counters;
  c.requests.fetch_add(1, std::memory_order_relaxed);
  // Read once, so the signature check, the rate limit and the handler agree on the time.
  const TimePoint now = clock_.Now();
  const bool bvs = route.kind == ServiceKind::ObjectStorage;

  std::expected<Caller, Refusal> caller =
      bvs          ? VerifyBvs(*world_, req.method, path, params, req.headers, now)
      : e.op.rpc() ? VerifyRpc(*world_, req.method, params, now)
                   : VerifyRoa(*world_, req.method, path, params, req.headers, now);
  if (!caller) {
    const auto& r = caller.error();
    (r.kind == Refusal::Kind::Signature ? c.signature_failures : c.auth_failures)
        .fetch_add(1, std::memory_order_relaxed);
    return bvs ? BvsError(r.status, r.code, r.message, rid, host, r.string_to_sign)
               : ApiError(r.status, r.code, r.message, rid, host);
  }

  // Shared by the rate limit and the injected throttling: the client sees the same answer, and
  // only the counters tell them apart.
  const auto throttled = [&] {
    return bvs ? BvsError(503, "SlowDown", "Please reduce your request rate.", rid, host)
               : ApiError(400, "Throttling.User", "Request was denied due to user flow control.",
                          rid, host);
  };
  // Beyond the rate limit the request is refused before anything else: no fault decision, no
  // latency.
  if (const double rate = e.knobs.rate_limit.value_or(0);
      rate > 0 && !e.rate_limit.Admit(caller->account->user_id, rate, now)) {
    c.rate_limited.fetch_add(1, std::memory_order_relaxed);
    return throttled();
  }

  // The number comes from the operation's own counter, so traffic on other operations does not
  // shift its sequence.
  const auto fault = DecideFault(e.knobs, options_.seed, e.key,
                                 c.fault_seq.fetch_add(1, std::memory_order_relaxed));
  SimResponse out;
  if (fault.kind == FaultDecision::Kind::Throttle) {
    c.throttled.fetch_add(1, std::memory_order_relaxed);
    out = throttled();
  } else if (fault.kind == FaultDecision::Kind::ServerError) {
    c.server_errors.fetch_add(1, std::memory_order_relaxed);
    out = bvs ? BvsError(503, "ServiceUnavailable", "Please try again later.", rid, host)
              : ApiError(503, "ServiceUnavailable",
                         "The request has failed due to a temporary failure of the server.", rid,
                         host);
  } else {
    const CallContext call{*world_, *caller->account, *caller->key, req, req.method, path, params,
                           host,    route.region,     rid,          now};
    out = e.op.handler(call);
    // Counts the handler's own refusals only; injected failures have their own counters and never
    // reach the handler.
    if (out.status >= 400) c.errors.fetch_add(1, std::memory_order_relaxed);
    c.items.fetch_add(out.items, std::memory_order_relaxed);
    // An error answer keeps its body, so the counter tells how many successful bodies were
    // altered.
    if (fault.malformed && out.status < 300) {
      c.malformed.fetch_add(1, std::memory_order_relaxed);
      out.body = MalformBody(out.body);
    }
  }
  // The wait is only noted in the response, nothing sleeps here. It applies to injected failures
  // as well.
  if (fault.delay.count() > 0) {
    c.delayed.fetch_add(1, std::memory_order_relaxed);
    out.delay = fault.delay;
  }
  return out;
}

SimResponse Simulator::Internal(std::string_view path) const {
  SimResponse r;
  r.content_type = "application/json;charset=utf-8";
  if (path == "/_sim/stats") {
    r.body = StatsJson();
  } else if (path == "/_sim/health") {
    r.body = "{\"ok\":true}";
  } else {
    r.status = 404;
    r.body = "{\"error\":\"unknown simulator path\"}";
  }
  return r;
}

// Each counter is loaded separately while requests may be running, so the figures need not add up
// at one instant.
std::string Simulator::StatsJson() const {
  auto dump = [](const Counters& c) {
    auto v = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    return nlohmann::json{{"requests", v(c.requests)},
                          {"signature_failures", v(c.signature_failures)},
                          {"auth_failures", v(c.auth_failures)},
                          {"throttled", v(c.throttled)},
                          {"rate_limited", v(c.rate_limited)},
                          {"server_errors", v(c.server_errors)},
                          {"malformed", v(c.malformed)},
                          {"delayed", v(c.delayed)},
                          {"errors", v(c.errors)},
                          {"items", v(c.items)}};
  };
  nlohmann::json ops = nlohmann::json::object();
  // When two entries share a key, the later one's counters are shown.
  for (const auto& e : ops_) ops[e.key] = dump(e.counters);
  return nlohmann::json{{"seed", options_.seed},
                        {"operations", ops},
                        {"unrouted", {{"requests", unrouted_.requests.load()}}}}
      .dump();
}

}  // namespace obv::cloudsim
