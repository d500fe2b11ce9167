// The simulated cloud: accounts with their key pairs and resources, the monitoring service's
// metric catalogue, the service host names and the fault knobs, read from one YAML file.
// A World is built once and read-only afterwards; any number of threads may read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/tools/error.h"

namespace obv::cloudsim {

using TimePoint = std::chrono::system_clock::time_point;

// One access key of an account. A key with a security token is a temporary credential: every
// request signed with it must carry that token, and it is refused after `expires`.
struct KeyPair {
  std::string access_key;
  std::string access_secret;
  std::string security_token;        // empty: a permanent key, requests must carry no token
  std::optional<TimePoint> expires;  // only for keys with a token; none: never expires
};

struct ResourceGroup {
  std::string id;
  std::string name;
};

// One resource (instance) of a namespace. `dimensions` holds the values of the monitoring
// dimensions beyond the implicit ones ("userId" is the account's, "instanceId" defaults to
// `id`); a dimension with several values gives one series per value.
struct Instance {
  std::string id;
  std::string region;
  std::string name;
  std::vector<std::pair<std::string, std::vector<std::string>>> dimensions;
  std::vector<std::pair<std::string, std::string>> tags;  // in file order
  std::string resource_group;                             // a ResourceGroup id or empty
  nlohmann::json attributes = nlohmann::json::object();   // free-form fields for describe answers
};

// The resources an account has in one monitoring namespace.
struct Product {
  std::string ns;
  std::vector<Instance> instances;
};

// --- Descriptions: object-storage buckets and describe settings (ops_describe.h) ---

// A bucket of the object-storage service.
struct Bucket {
  std::string name;
  std::string location;  // e.g. "bvs-rg-central-1"
};

// The world's top-level "descriptions" block.
struct DescribeSettings {
  // Service host word -> the regions its region list names (default: the world's regions).
  std::map<std::string, std::vector<std::string>> region_lists;
  // Regions the shardq region list answers with "SupportFrostx20": false.
  std::vector<std::string> shardq_without_x20;
  // Edge region id -> carrier names of "DescribeRegionIsps" (unknown regions: none).
  std::map<std::string, std::vector<std::string>> edgx_isps;
};

// --- end of descriptions ---
// ---- Account metadata: monitored hosts, monitor groups, probe tasks ----------------------

// A monitor group of the monitoring service.
struct MonitorGroup {
  int64_t id = 0;
  std::string name;
};

// A host that runs the monitoring agent ("host-..." for hosts outside the cloud).
struct MonitoredHost {
  std::string id;
  std::string region;
  std::string name;
  std::vector<std::string> ips;  // reported comma-separated, in this order
  std::vector<int64_t> groups;   // MonitorGroup ids
};

// A site-monitoring task.
struct SiteMonitorTask {
  std::string id;
  std::string name;
  std::string address;
  std::string type;  // HTTP, PING, BROWSER, ...
};

// A detection task; json_data is the text of its JSON configuration.
struct DetectTask {
  int64_t id = 0;
  std::string type;
  std::string name;
  int64_t group_id = 0;
  std::string group_name;
  std::string json_data;
};

struct AccountMetadata {
  std::vector<MonitorGroup> monitor_groups;
  std::vector<MonitoredHost> hosts;
  std::vector<SiteMonitorTask> site_monitors;
  std::vector<DetectTask> detect_tasks;
};

// ---------------------------------------------------------------------------------------

struct Account {
  std::string user_id;
  std::vector<KeyPair> keys;
  std::vector<ResourceGroup> resource_groups;
  std::vector<Product> products;
  std::vector<Bucket> buckets;  // object storage
  AccountMetadata metadata;     // hosts, monitor groups, probe tasks

  const Product* FindProduct(std::string_view ns) const;
};

// One metric of the monitoring service's catalogue.
struct MetricDef {
  std::string name;
  std::vector<int64_t> periods;         // seconds, the first is the finest kept
  std::vector<std::string> statistics;  // e.g. Average, Maximum
  std::vector<std::string> dimensions;  // e.g. userId, instanceId
  std::string unit;
  std::string description;
  std::string labels;
};

struct NamespaceDef {
  std::string name;
  std::vector<MetricDef> metrics;

  const MetricDef* FindMetric(std::string_view metric) const;
};

// A service of the cloud and the host names it answers on. Host templates may hold
// "{domain}" (the world's domain) and "{region}" (any region of the world: a regional host).
struct ServiceDef {
  std::string name;
  std::vector<std::string> hosts;
};

// Fault injection of one operation; unset fields fall back to the next less specific entry.
struct KnobSet {
  std::optional<double> throttle;     // ratio of requests answered "Throttling.User"
  std::optional<double> error_5xx;    // ratio answered with a 503
  std::optional<double> malformed;    // ratio answered 200 with a body that is no valid JSON/XML
  std::optional<int64_t> latency_ms;  // added to every answer
  std::optional<int64_t> latency_jitter_ms;  // plus a seeded random share of this
  // Requests per second per account; beyond it the answer is "Throttling.User". 0: no limit.
  std::optional<double> rate_limit;

  // Fields set here win over those of `base`.
  KnobSet Over(const KnobSet& base) const;
};

// Behaviour of the monitoring data export.
struct MonitorSettings {
  int64_t default_length = 1000;              // records per batch when "Length" is 0
  int64_t max_length = 10000;                 // larger "Length" values are cut to this
  std::chrono::seconds data_delay{0};         // a period is exported this long after it ends
  std::chrono::seconds retention{24 * 3600};  // older positions jump forward to now - retention
  std::string cursor_mark;                    // prefix of every cursor, e.g. "v2.5"; may be empty
};

struct World {
  std::string domain = "nimbex.example";
  std::vector<std::string> regions;
  std::vector<ServiceDef> services;  // built-in services with the file's host overrides
  MonitorSettings monitor;
  std::vector<Account> accounts;
  std::vector<NamespaceDef> namespaces;
  std::map<std::string, KnobSet> knobs;  // "*", an action name or "service:Action"
  DescribeSettings describe;             // the "descriptions" block
  std::vector<std::string> warnings;     // unknown keys and the like, for the start-up log

  // Key lookup: the account and the key pair of an access key id, or nullptr.
  struct KeyRef {
    const Account* account = nullptr;
    const KeyPair* key = nullptr;
  };
  KeyRef FindKey(std::string_view access_key) const;
  const NamespaceDef* FindNamespace(std::string_view ns) const;

  // Builds the lookup indexes; the loader calls it, code that builds a World by hand must too.
  void Index();

 private:
  // Positions, not pointers, so that a copied World stays valid.
  std::unordered_map<std::string, std::pair<size_t, size_t>> key_index_;
  std::unordered_map<std::string, size_t> ns_index_;
};

// The services the simulator knows and their default host templates.
std::vector<ServiceDef> DefaultServices();

// Reads a world from YAML text or a file. Errors name the offending entry.
Result<World> ParseWorld(std::string_view yaml_text);
Result<World> LoadWorld(const std::string& path);

// "90", "90s", "1500ms", "15m", "24h", "2d" to a duration; nullopt when unreadable.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);
// "2024-05-06T07:08:09Z" (UTC, seconds precision) to a time point; nullopt when unreadable.
std::optional<TimePoint> ParseIso8601(std::string_view text);
// The time point of t seconds since the epoch; times beyond the clock's range (about the years
// 1678 to 2262) give its first or last time point.
TimePoint TimeFromUnix(std::time_t t);

}  // namespace obv::cloudsim
