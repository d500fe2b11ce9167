/*
 * Serves the exporter's self-metrics over three paths and renders the status page. The handlers
 * ask the registry anew for each request and keep no state beyond their reference to it. The page
 * is one string built from top to bottom out of the status JSON: small formatters turn values into
 * escaped text, ages and error cells, and the page builder places them in its tables. Ages are
 * measured from the status's own "now", not from the clock at rendering.
 */
#include "exporter/status_page.h"

#include <fmt/format.h>

#include <ctime>

#include "utils/tools/markup.h"

namespace obv::exporter {
namespace {

// "45s", "12m5s", "3h2m", "2d4h".
std::string Age(int64_t seconds) {
  // A time ahead of "now" gives a negative age, which is shown as 0s.
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
  // Two units are kept and the rest is cut, not rounded: for 7325 seconds, 7325 / 3600 = 2 and
  // 7325 % 3600 / 60 = 125 / 60 = 2, so "2h2m".
  if (seconds < 86400) return fmt::format("{}h{}m", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{}d{}h", seconds / 86400, seconds % 86400 / 3600);
}

std::string Escape(std::string_view s) { return tools::EscapeMarkup(s); }

// A string is escaped without its JSON quotes, null becomes "-", and other values appear as their
// JSON text, so the number 12 reads 12.
std::string Text(const nlohmann::json& v) {
  if (v.is_string()) return Escape(v.get<std::string>());
  if (v.is_null()) return "-";
  return Escape(v.dump());
}

// A Unix time as UTC and its age: "2026-12-17 12:00:05 UTC (35s ago)"; "never" for null.
std::string When(const nlohmann::json& t, int64_t now) {
  if (!t.is_number()) return "never";
  const auto at = static_cast<std::time_t>(t.get<int64_t>());
  // gmtime_r fills this local tm instead of a shared one, so pages rendered at the same time do
  // not disturb each other.
  std::tm tm{};
  ::gmtime_r(&at, &tm);
  // With a four-digit year the text takes 23 characters and a closing zero, which fits.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return fmt::format("{} ({} ago)", buf, Age(now - at));
}

// An error is an object with its text under "error" and its Unix time under "at"; any other value
// shows "-".
std::string ErrorCell(const nlohmann::json& e, int64_t now) {
  if (!e.is_object()) return "-";
  return fmt::format("<span class=\"bad\">{}</span><br><small>{}</small>", Text(e["error"]),
                     When(e["at"], now));
}

constexpr const char* kStyle = R"(<style>
body{font-family:sans-serif;margin:1.5em;color:#222}
table{border-collapse:collapse;margin:.5em 0 1.5em}
th,td{border:1px solid #ccc;padding:.25em .6em;text-align:left;vertical-align:top}
th{background:#f3f3f3}
.ok{color:#176f2c;font-weight:bold}.bad{color:#a3181b}
small{color:#666}
</style>)";

}  // namespace

// Members read with [] must be present in the status, because on a const JSON value that operator
// does not check for a missing key; those read with value() fall back to the given default when
// absent. Text from the status has to pass through Text or Escape before it enters the markup.
std::string StatusHtml(const nlohmann::json& s) {
  const int64_t now = s.value("now", int64_t{0});
  std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  h += "<title>obv-exporter status</title>";
  h += kStyle;
  h += "</head><body>\n<h1>obv-exporter status</h1>\n";
  h += fmt::format("<p>Version {} (revision {}) &middot; {}</p>\n", Text(s["version"]),
                   Text(s["revision"]), When(s["now"], now));
  if (s.value("ready", false)) {
    h += "<p>Readiness: <span class=\"ok\">ready</span></p>\n";
  } else {
    h += fmt::format("<p>Readiness: <span class=\"bad\">not ready</span>: {}</p>\n",
                     Text(s["not_ready_reason"]));
  }
  const auto& shard = s["shard"];
  // The shard line appears from two shards up; a status without a shard object, or with a count of
  // 1, skips it.
  if (shard.is_object() && shard.value("count", 1) > 1) {
    h += fmt::format("<p>Shard index {} of {} shards", Text(shard["index"]), Text(shard["count"]));
    if (shard.value("idle", false)) h += ": no credential of the configuration falls to it";
    h += "</p>\n";
  }
  h += "<p><a href=\"/metrics\">/metrics</a> &middot; <a href=\"/status?format=json\">JSON</a> "
       "&middot; <a href=\"/debug/pprof/\">/debug/pprof/</a></p>\n";

  const auto& r = s["receiver"];
  h += "<h2>Receiver</h2>\n<p>";
  // A receiver without the flag counts as healthy.
  if (r.value("healthy", true)) {
    h += "<span class=\"ok\">healthy</span>";
  } else {
    h += fmt::format("<span class=\"bad\">retrying since {}</span>, {} batches waiting",
                     When(r["retrying_since"], now), Text(r["waiting_batches"]));
  }
  h += fmt::format(
      "</p>\n<table><tr><th>Requests ok</th><th>Retried</th><th>Refused</th><th>Samples</th>"
      "<th>Last taken</th><th>Last error</th></tr>\n<tr><td>{}</td><td>{}</td><td>{}</td>"
      "<td>{}</td><td>{}</td><td>{}</td></tr></table>\n",
      Text(r["requests"]["ok"]), Text(r["requests"]["retried"]), Text(r["requests"]["refused"]),
      Text(r["samples"]), When(r["last_ok"], now), ErrorCell(r["last_error"], now));

  for (const auto& c : s["collectors"]) {
    h += fmt::format("<h2>Collector {}</h2>\n<p>Account {} &middot; access key {}",
                     Text(c["collector"]), Text(c["account"]), Text(c["access_key_id"]));
    const auto& calls = c["cloud_calls"];
    h += fmt::format(" &middot; cloud calls {} ({} throttled, {} failed)</p>\n",
                     Text(calls["total"]), Text(calls["throttled"]), Text(calls["failed"]));
    // A string here is the reason the collector ended; for other values the line is left out. The
    // tables below follow in both cases.
    if (c["failed"].is_string())
      h += fmt::format("<p class=\"bad\">Ended: {}</p>\n", Text(c["failed"]));
    h += "<h3>Metrics</h3>\n<table><tr><th>Product</th><th>Metric</th><th>Period</th>"
         "<th>Lag</th><th>Last batch</th><th>Points</th><th>Dropped</th><th>Last error</th></tr>\n";
    for (const auto& p : c["products"]) {
      for (const auto& m : p["metrics"]) {
        const auto& d = m["dropped"];
        // The lag is already a duration, so it goes straight to Age (200 shows as "3m20s"), while
        // the last batch is a point in time and goes through When.
        h += fmt::format(
            "<tr><td>{}</td><td>{}</td><td>{}s</td><td>{}</td><td>{}</td><td>{}</td>"
            "<td>{} duplicate, {} invalid name, {} refused</td><td>{}</td></tr>\n",
            Text(p["namespace"]), Text(m["metric"]), Text(m["period_seconds"]),
            m["lag_seconds"].is_number() ? Age(m["lag_seconds"].get<int64_t>()) : "-",
            When(m["last_batch"], now), Text(m["points"]), Text(d["duplicate"]),
            Text(d["invalid_name"]), Text(d["refused"]), ErrorCell(m["last_error"], now));
      }
    }
    h += "</table>\n<h3>Metadata</h3>\n<table><tr><th>Kind</th><th>Last refresh</th>"
         "<th>Last success</th><th>Items</th><th>Took</th><th>Last error</th></tr>\n";
    // The kind is the object's key, a plain string rather than a JSON value, so it is passed to
    // Escape directly.
    for (const auto& [kind, k] : c["metadata"].items()) {
      h += fmt::format(
          "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{:.3f}s</td><td>{}</td></tr>\n",
          Escape(kind), When(k["last_refresh"], now), When(k["last_success"], now),
          Text(k["items"]), k.value("duration_seconds", 0.0), ErrorCell(k["last_error"], now));
    }
    h += "</table>\n";
  }
  h += "</body></html>\n";
  return h;
}

void RegisterSelfEndpoints(Endpoints& endpoints, const selfmon::Registry& registry) {
  endpoints.AddRoute({"/metrics", [&registry](const HttpRequest&, HttpResponse& res) {
                        res.status = 200;
                        res.Set(registry.Expose().Text(),
                                "text/plain; version=0.0.4; charset=utf-8");
                      }});
  endpoints.AddRoute({"/ready", [&registry](const HttpRequest&, HttpResponse& res) {
                        // An empty reason means ready. It is read once, so the status code and the
                        // body agree even if readiness changes meanwhile.
                        const std::string why = registry.NotReadyReason();
                        res.status = why.empty() ? 200 : 503;
                        res.Set(why.empty() ? "ready" : "not ready: " + why,
                                "text/plain; charset=utf-8");
                      }});
  endpoints.AddRoute({"/status", [&registry](const HttpRequest& req, HttpResponse& res) {
                        const nlohmann::json status = registry.Status();
                        res.status = 200;
                        if (req.Param("format") == "json") {
                          // With the replace handler, bytes that are not valid UTF-8 become the
                          // replacement character; the default handler would throw on them.
                          res.Set(
                              status.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                              "application/json");
                        } else {
                          res.Set(StatusHtml(status), "text/html; charset=utf-8");
                        }
                      }});
}

}  // namespace obv::exporter
