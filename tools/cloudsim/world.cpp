/*
 * Reads the description of a simulated cloud from YAML into a World and answers lookups on it.
 * LoadWorld() reads the file and ParseWorld() has a Reader walk the tree section by section, check
 * the entries against each other and then builds the indexes. A bad entry throws WorldError, which
 * ParseWorld() turns into a failed result, so a caller never gets a half-read world; unknown keys
 * only leave warnings. The indexes hold positions in the account and namespace lists, so Index()
 * must run again after those lists change.
 */
#include "cloudsim/world.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

namespace obv::cloudsim {

// Returns a pointer into the account's own list, valid until that list changes, or null when the
// account has no such namespace.
const Product* Account::FindProduct(std::string_view ns) const {
  for (const auto& p : products)
    if (p.ns == ns) return &p;
  return nullptr;
}

// Compares names exactly, letter case included. ReadNamespaces() also uses it while the list
// grows, to find a metric listed twice.
const MetricDef* NamespaceDef::FindMetric(std::string_view metric) const {
  for (const auto& m : metrics)
    if (m.name == metric) return &m;
  return nullptr;
}

// A field counts as given when it is present, even if it is zero. With a base rate_limit of 50, a
// set that says 0 yields 0, which the simulator takes as no limit; a set that leaves it out yields
// 50.
KnobSet KnobSet::Over(const KnobSet& base) const {
  KnobSet out = base;
  if (throttle) out.throttle = throttle;
  if (error_5xx) out.error_5xx = error_5xx;
  if (malformed) out.malformed = malformed;
  if (latency_ms) out.latency_ms = latency_ms;
  if (latency_jitter_ms) out.latency_jitter_ms = latency_jitter_ms;
  if (rate_limit) out.rate_limit = rate_limit;
  return out;
}

// Finds the account and the key pair in one step. An unknown key gives an empty reference;
// otherwise both pointers reach into this World and last only while its lists stay unchanged.
World::KeyRef World::FindKey(std::string_view access_key) const {
  auto it = key_index_.find(std::string(access_key));
  if (it == key_index_.end()) return {};
  const auto& a = accounts[it->second.first];
  return {&a, &a.keys[it->second.second]};
}

// Relies on Index() having run after the last change to the namespaces.
const NamespaceDef* World::FindNamespace(std::string_view ns) const {
  auto it = ns_index_.find(std::string(ns));
  return it == ns_index_.end() ? nullptr : &namespaces[it->second];
}

// Positions are stored instead of pointers so that the indexes stay right when the World is copied
// or moved. A repeated name would keep its last position; Check() has already refused repeated
// access keys in a world that was read from YAML.
void World::Index() {
  key_index_.clear();
  ns_index_.clear();
  for (size_t a = 0; a < accounts.size(); ++a)
    for (size_t k = 0; k < accounts[a].keys.size(); ++k)
      key_index_[accounts[a].keys[k].access_key] = {a, k};
  for (size_t i = 0; i < namespaces.size(); ++i) ns_index_[namespaces[i].name] = i;
}

// The simulator's constructor fills the placeholders: {domain} once, {region} once for each region
// of the world. A service named in the world file replaces the whole host list given here.
std::vector<ServiceDef> DefaultServices() {
  return {
      // The monitoring service: its API hosts and the export hosts of the data endpoint
      // (public, VPC, shared), which answer the same operations.
      {"monitor",
       {"monitor.{domain}", "export.monitor.{domain}", "monitor-vpc.{domain}",
        "export-vpc.monitor.{domain}", "monitor-share.{domain}", "export-share.monitor.{domain}"}},
      // Object storage (its own REST interface and signature).
      {"bvs", {"bvs.{domain}", "bvs.{region}.{domain}"}},
      // --- Describe services (ops_describe.cpp): central and regional hosts. ---
      {"cs", {"cs.{domain}", "cs.{region}.{domain}"}},
      {"kafka", {"kafka.{domain}", "kafka.{region}.{domain}"}},
      {"frostdb", {"frostdb.{domain}", "frostdb.{region}.{domain}"}},
      {"vpc", {"vpc.{domain}", "vpc.{region}.{domain}"}},
      {"mongodb", {"mongodb.{domain}", "mongodb.{region}.{domain}"}},
      {"qdb", {"qdb.{domain}", "qdb.{region}.{domain}"}},
      {"memora", {"memora.{domain}", "memora.{region}.{domain}"}},
      {"lbq", {"lbq.{domain}", "lbq.{region}.{domain}"}},
      {"rocketmq", {"rocketmq.{domain}", "rocketmq.{region}.{domain}"}},
      {"elasticsearch", {"elasticsearch.{domain}", "elasticsearch.{region}.{domain}"}},
      {"amqp", {"amqp.{domain}", "amqp.{region}.{domain}"}},
      {"gnw", {"gnw.{domain}", "gnw.{region}.{domain}"}},
      {"alb", {"alb.{domain}", "alb.{region}.{domain}"}},
      {"tarvel", {"tarvel.{domain}", "tarvel.{region}.{domain}"}},
      {"edgx", {"edgx.{domain}", "edgx.{region}.{domain}"}},
      {"shardq", {"shardq.{domain}", "shardq.{region}.{domain}"}},
      {"nlb", {"nlb.{domain}", "nlb.{region}.{domain}"}},
      {"clickhouse", {"clickhouse.{domain}", "clickhouse.{region}.{domain}"}},
      {"emr", {"emr.{domain}", "emr.{region}.{domain}"}},
      {"nas", {"nas.{domain}", "nas.{region}.{domain}"}},
      // --- end of describe services ---
      // Tag service (central and regional) and resource manager (central).
      {"tag", {"tag.{domain}", "tag.{region}.{domain}"}},
      {"resourcemanager", {"resourcemanager.{domain}"}},
  };
}

// A whole number and an optional unit, seconds when there is none: "15m" gives 15 * 60000 = 900000
// ms and "90" gives 90000 ms. Fractions are refused, because "1.5h" leaves ".5h" as the unit.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The error code covers both a text that does not start with a number and one too large for 64
  // bits.
  if (ec != std::errc() || n < 0) return std::nullopt;
  // Parsing stopped at the first character that is no digit; the rest must be exactly one of the
  // units below.
  const std::string_view unit(end, text.data() + text.size() - end);
  int64_t ms_per = 0;
  if (unit.empty() || unit == "s")
    ms_per = 1000;
  else if (unit == "ms")
    ms_per = 1;
  else if (unit == "m")
    ms_per = 60'000;
  else if (unit == "h")
    ms_per = 3'600'000;
  else if (unit == "d")
    ms_per = 86'400'000;
  else
    return std::nullopt;
  // Dividing first avoids the overflow that the product itself could cause. For days the largest
  // accepted number is 106751991167.
  if (n > INT64_MAX / ms_per) return std::nullopt;
  return std::chrono::milliseconds(n * ms_per);
}

std::optional<TimePoint> ParseIso8601(std::string_view text) {
  // Exactly YYYY-MM-DDTHH:MM:SSZ.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  // Reads one fixed-width field. from_chars stops without an error at a character that does not
  // fit, so the end is compared too; otherwise "1-" would pass as 1.
  auto num = [&](size_t pos, size_t len, int& out) {
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && p == text.data() + pos + len;
  };
  std::tm tm{};
  int year, mon, day, hour, min, sec;
  if (!num(0, 4, year) || !num(5, 2, mon) || !num(8, 2, day) || !num(11, 2, hour) ||
      !num(14, 2, min) || !num(17, 2, sec))
    return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60)
    return std::nullopt;
  // The struct counts years from 1900 and months from 0, so January 2030 is stored as 130 and 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local time zone is, which matches the required
  // "Z".
  return TimeFromUnix(timegm(&tm));
}

// Clamps instead of overflowing. Where the clock counts nanoseconds in 64 bits it ends in the year
// 2262, so an expiry in the year 9999 becomes the latest time point and still lies in the future.
TimePoint TimeFromUnix(std::time_t t) {
  using std::chrono::seconds;
  constexpr auto kLast = std::chrono::duration_cast<seconds>(TimePoint::duration::max()).count();
  constexpr auto kFirst = std::chrono::duration_cast<seconds>(TimePoint::duration::min()).count();
  if (t >= kLast) return TimePoint::max();
  if (t <= kFirst) return TimePoint::min();
  return std::chrono::system_clock::from_time_t(t);
}

namespace {

// In seconds: 366 days, or 31622400. The longest metric period a world may declare.
constexpr int64_t kMaxPeriod = 366 * 86400;

// A failure while reading: carries the text of the offending entry.
struct WorldError {
  std::string text;
};

// Ends the reading at once. The place is a path into the file, as in "world: accounts[0].keys[1]:
// ...". As it never returns, callers go on below it as if their check had passed.
[[noreturn]] void Bad(const std::string& where, const std::string& what) {
  throw WorldError{fmt::format("world: {}: {}", where, what)};
}

class Reader;
// Declared ahead because ReadAccount() calls it, while its body needs the complete Reader.
void ReadAccountMetadata(Reader& r, const YAML::Node& n, const std::string& where, Account& a);

class Reader {
 public:
  // Keeps a reference, so the World must outlive the Reader. After an exception the World is left
  // partly filled and must be dropped.
  explicit Reader(World& w) : w_(w) {}

  // Unknown keys are reported as warnings, so that a typo does not go unnoticed.
  void Keys(const YAML::Node& n, const std::string& where, std::initializer_list<const char*> ok) {
    // Callers run this first: once it returns, the node is known to be a mapping and its fields
    // can be asked for by name.
    if (!n.IsMap()) Bad(where, "must be a mapping");
    for (const auto& kv : n) {
      const auto key = kv.first.as<std::string>();
      if (std::none_of(ok.begin(), ok.end(), [&](const char* k) { return key == k; }))
        w_.warnings.push_back(fmt::format("{}: unknown key \"{}\" ignored", where, key));
    }
  }

  // A missing field and a null one are treated alike: empty text, or an error when required.
  // "Required" asks for presence only; a quoted empty text passes.
  static std::string Str(const YAML::Node& n, const std::string& where, const char* key,
                         bool required = false) {
    const auto v = n[key];
    if (!v || v.IsNull()) {
      if (required) Bad(where, fmt::format("\"{}\" is required", key));
      return {};
    }
    if (!v.IsScalar()) Bad(where, fmt::format("\"{}\" must be a text", key));
    return v.as<std::string>();
  }

  static std::vector<std::string> StrList(const YAML::Node& n, const std::string& where,
                                          const char* key) {
    // Missing and null give an empty list, so callers that need an entry must check for that
    // themselves.
    std::vector<std::string> out;
    const auto v = n[key];
    if (!v || v.IsNull()) return out;
    if (v.IsScalar()) {  // "a,b" or a single value
      // Empty parts are dropped and blanks are kept: "a,,b" gives a and b, while "a, b" gives "a"
      // and " b". Entries of a real list are not split, so a text containing a comma has to be
      // written in list form.
      std::stringstream ss(v.as<std::string>());
      std::string part;
      while (std::getline(ss, part, ','))
        if (!part.empty()) out.push_back(part);
      return out;
    }
    if (!v.IsSequence()) Bad(where, fmt::format("\"{}\" must be a list", key));
    for (const auto& e : v) {
      if (!e.IsScalar()) Bad(where, fmt::format("\"{}\" must be a list of texts", key));
      out.push_back(e.as<std::string>());
    }
    return out;
  }

  // Takes the value itself, not its parent, so the caller first makes sure that the field exists.
  static int64_t Int(const YAML::Node& v, const std::string& where, const char* key) {
    int64_t out = 0;
    const auto text = v.as<std::string>();
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be the number: "60s" and "1.0" are refused, as is a value beyond 64
    // bits.
    if (ec != std::errc() || p != text.data() + text.size())
      Bad(where, fmt::format("\"{}\" must be an integer, not \"{}\"", key, text));
    return out;
  }

  // The default is returned untouched when the field is absent, so a caller can pass the current
  // value to keep it.
  static std::chrono::milliseconds Duration(const YAML::Node& n, const std::string& where,
                                            const char* key, std::chrono::milliseconds def) {
    const auto v = n[key];
    if (!v || v.IsNull()) return def;
    auto d = ParseDuration(v.as<std::string>());
    if (!d) Bad(where, fmt::format("\"{}\" must be a duration such as 90s, 15m or 24h", key));
    return *d;
  }

  static double Rate(const YAML::Node& v, const std::string& where, const char* key) {
    double d = -1;
    try {
      d = v.as<double>();
    } catch (const YAML::Exception&) {
      Bad(where, fmt::format("\"{}\" must be a number", key));
    }
    // Written as a negated comparison so that a NaN, for which every such comparison is false, is
    // refused as well.
    if (!(d >= 0)) Bad(where, fmt::format("\"{}\" must not be negative", key));
    return d;
  }

  static double Ratio(const YAML::Node& v, const std::string& where, const char* key) {
    double d = 0;
    try {
      d = v.as<double>();
    } catch (const YAML::Exception&) {
      Bad(where, fmt::format("\"{}\" must be a number", key));
    }
    // Both ends are allowed. The negated form refuses a NaN, as in Rate().
    if (!(d >= 0 && d <= 1)) Bad(where, fmt::format("\"{}\" must lie between 0 and 1", key));
    return d;
  }

  // Converts a whole subtree, calling itself for the entries of mappings and lists. Attributes and
  // the JSON data of detect tasks go through here.
  static nlohmann::json ToJson(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Map: {
        auto obj = nlohmann::json::object();
        for (const auto& kv : n) obj[kv.first.as<std::string>()] = ToJson(kv.second);
        return obj;
      }
      case YAML::NodeType::Sequence: {
        auto arr = nlohmann::json::array();
        for (const auto& e : n) arr.push_back(ToJson(e));
        return arr;
      }
      case YAML::NodeType::Scalar: {
        // Plain scalars that read as numbers or truth values keep that type; quoted ones stay text.
        if (n.Tag() != "!") {
          const auto s = n.Scalar();
          int64_t i = 0;
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
          // Integers are tried before decimals so that 5 stays an integer in the JSON instead of
          // becoming 5.0. Only a number that uses up the whole text counts.
          if (ec == std::errc() && p == s.data() + s.size()) return i;
          if (s == "true") return true;
          if (s == "false") return false;
          // stod throws when the text starts with no number or the number is out of range; the
          // text is then kept as text. "1e3" becomes 1000.0, but "1.2.3" stays text because only
          // three of its five characters were used.
          try {
            size_t used = 0;
            const double d = std::stod(s, &used);
            if (used == s.size()) return d;
          } catch (const std::exception&) {
          }
        }
        return n.Scalar();
      }
      default:
        // A YAML null becomes a JSON null.
        return nullptr;
    }
  }

  void ReadWorld(const YAML::Node& root) {
    // An empty file loads as a null node and is reported here instead of giving a world of
    // defaults.
    if (!root || root.IsNull()) Bad("file", "is empty");
    Keys(root, "world",
         {"domain", "regions", "services", "monitor", "accounts", "namespaces", "knobs",
          "descriptions"});
    // Without a "domain" the World keeps the default it was built with.
    if (auto d = Str(root, "world", "domain"); !d.empty()) w_.domain = d;
    // May still be empty at this point; Check() then fills the list from the instances.
    w_.regions = StrList(root, "world", "regions");
    ReadServices(root["services"]);
    ReadMonitor(root["monitor"]);
    ReadNamespaces(root["namespaces"]);
    const auto accounts = root["accounts"];
    if (accounts && !accounts.IsNull()) {
      if (!accounts.IsSequence()) Bad("accounts", "must be a list");
      for (size_t i = 0; i < accounts.size(); ++i)
        ReadAccount(accounts[i], fmt::format("accounts[{}]", i));
    }
    ReadKnobs(root["knobs"]);
    ReadDescriptions(root["descriptions"]);
    // Must come last: it compares regions, namespaces and accounts, which all have to be read by
    // now.
    Check();
  }

 private:
  // Starts from the built-in services. An entry of the file replaces the hosts of the service with
  // that name, without merging, or adds a new service; services it does not name keep their
  // default hosts.
  void ReadServices(const YAML::Node& n) {
    w_.services = DefaultServices();
    if (!n || n.IsNull()) return;
    if (!n.IsMap()) Bad("services", "must be a mapping of service name to hosts");
    for (const auto& kv : n) {
      const auto name = kv.first.as<std::string>();
      const auto where = "services." + name;
      ServiceDef def{name, {}};
      // StrList() looks its value up by name, so the value is wrapped in a small mapping. This way
      // a single host, a comma-separated text and a list all work.
      YAML::Node holder;
      holder["hosts"] = kv.second;
      def.hosts = StrList(holder, where, "hosts");
      // An empty entry is an error, so it cannot be used to switch a built-in service off.
      if (def.hosts.empty()) Bad(where, "needs at least one host");
      auto it = std::find_if(w_.services.begin(), w_.services.end(),
                             [&](const ServiceDef& s) { return s.name == name; });
      if (it != w_.services.end())
        *it = std::move(def);
      else
        w_.services.push_back(std::move(def));
    }
  }

  void ReadMonitor(const YAML::Node& n) {
    if (!n || n.IsNull()) return;
    // The fields already hold defaults, and only those present in the file are overwritten.
    auto& m = w_.monitor;
    Keys(n, "monitor", {"default_length", "max_length", "data_delay", "retention", "cursor_mark"});
    if (n["default_length"])
      m.default_length = Int(n["default_length"], "monitor", "default_length");
    if (n["max_length"]) m.max_length = Int(n["max_length"], "monitor", "max_length");
    // Checked after both values are settled, so a file that sets only "max_length" is still
    // measured against the default "default_length".
    if (m.default_length < 1 || m.max_length < m.default_length)
      Bad("monitor", "needs 1 <= default_length <= max_length");
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Cut to whole seconds: "1500ms" becomes 1 s and "500ms" becomes 0, which "retention" refuses
    // below.
    m.data_delay = duration_cast<seconds>(Duration(n, "monitor", "data_delay", m.data_delay));
    m.retention = duration_cast<seconds>(Duration(n, "monitor", "retention", m.retention));
    if (m.retention.count() < 1) Bad("monitor", "\"retention\" must be positive");
    m.cursor_mark = Str(n, "monitor", "cursor_mark");
  }

  // Builds each namespace completely before adding it. The metrics must be a list, but that list
  // may be empty.
  void ReadNamespaces(const YAML::Node& n) {
    if (!n || n.IsNull()) return;
    if (!n.IsMap()) Bad("namespaces", "must be a mapping of namespace to its metrics");
    for (const auto& kv : n) {
      NamespaceDef ns{kv.first.as<std::string>(), {}};
      const auto where = "namespaces." + ns.name;
      // A name with nothing after it gets this clearer message instead of the general one about
      // mappings from Keys().
      if (kv.second.IsNull()) Bad(where, "needs \"metrics\"");
      Keys(kv.second, where, {"metrics"});
      const auto metrics = kv.second["metrics"];
      if (!metrics || !metrics.IsSequence()) Bad(where, "\"metrics\" must be a list");
      for (size_t i = 0; i < metrics.size(); ++i) {
        const auto m = metrics[i];
        const auto mw = fmt::format("{}.metrics[{}]", where, i);
        Keys(m, mw,
             {"name", "periods", "statistics", "dimensions", "unit", "description", "labels"});
        MetricDef def;
        def.name = Str(m, mw, "name", true);
        for (const auto& p : StrList(m, mw, "periods")) {
          // The periods arrive as texts, from a list or from "60,300", and each is wrapped in a
          // node again because Int() takes one.
          YAML::Node v(p);
          const auto sec = Int(v, mw, "periods");
          if (sec < 1 || sec > kMaxPeriod)
            Bad(mw, fmt::format("periods must lie from 1 to {} seconds", kMaxPeriod));
          def.periods.push_back(sec);
        }
        // Missing and empty are treated alike here and for the two lists below, so a stored metric
        // has at least one period, one statistic and one dimension.
        if (def.periods.empty()) def.periods = {60};
        def.statistics = StrList(m, mw, "statistics");
        if (def.statistics.empty()) def.statistics = {"Average"};
        def.dimensions = StrList(m, mw, "dimensions");
        if (def.dimensions.empty()) def.dimensions = {"userId", "instanceId"};
        def.unit = Str(m, mw, "unit");
        def.description = Str(m, mw, "description");
        def.labels = Str(m, mw, "labels");
        if (ns.FindMetric(def.name)) Bad(mw, fmt::format("metric \"{}\" listed twice", def.name));
        ns.metrics.push_back(std::move(def));
      }
      w_.namespaces.push_back(std::move(ns));
    }
  }

  // Fills a local account and adds it only at the end. The resource groups are read before the
  // products, because each instance's group is checked against them.
  void ReadAccount(const YAML::Node& n, const std::string& where) {
    Keys(n, where,
         {"user_id", "keys", "resource_groups", "products", "monitor_groups", "hosts",
          "site_monitors", "detect_tasks", "buckets"});
    Account a;
    a.user_id = Str(n, where, "user_id", true);
    const auto keys = n["keys"];
    // At least one key pair is needed, as requests find their account through the access key.
    if (!keys || !keys.IsSequence() || keys.size() == 0) Bad(where, "needs a list \"keys\"");
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto kw = fmt::format("{}.keys[{}]", where, i);
      Keys(keys[i], kw, {"access_key", "access_secret", "security_token", "expires"});
      KeyPair k;
      k.access_key = Str(keys[i], kw, "access_key", true);
      k.access_secret = Str(keys[i], kw, "access_secret", true);
      k.security_token = Str(keys[i], kw, "security_token");
      if (auto e = Str(keys[i], kw, "expires"); !e.empty()) {
        // Only temporary credentials, those with a token, may expire; a plain key pair keeps no
        // expiry time.
        if (k.security_token.empty()) Bad(kw, "\"expires\" needs a \"security_token\"");
        k.expires = ParseIso8601(e);
        if (!k.expires) Bad(kw, "\"expires\" must read like 2030-01-02T03:04:05Z");
      }
      a.keys.push_back(std::move(k));
    }
    if (const auto groups = n["resource_groups"]; groups && !groups.IsNull()) {
      if (!groups.IsSequence()) Bad(where, "\"resource_groups\" must be a list");
      for (size_t i = 0; i < groups.size(); ++i) {
        const auto gw = fmt::format("{}.resource_groups[{}]", where, i);
        Keys(groups[i], gw, {"id", "name"});
        a.resource_groups.push_back({Str(groups[i], gw, "id", true), Str(groups[i], gw, "name")});
      }
    }
    if (const auto products = n["products"]; products && !products.IsNull()) {
      if (!products.IsMap()) Bad(where, "\"products\" must be a mapping of namespace to resources");
      for (const auto& kv : products) {
        Product p{kv.first.as<std::string>(), {}};
        // Gets the account for its resource groups; the product itself is added to the account
        // only after it has been read without an error.
        ReadProduct(kv.second, fmt::format("{}.products.{}", where, p.ns), a, p);
        a.products.push_back(std::move(p));
      }
    }
    ReadBuckets(n["buckets"], where, a);
    ReadAccountMetadata(*this, n, where, a);
    w_.accounts.push_back(std::move(a));
  }

  // Shared by single instances and by the template of a "generate" entry. It sets what the node
  // gives and leaves the rest as it was.
  void ReadInstanceFields(const YAML::Node& n, const std::string& where, Instance& in) {
    if (const auto r = Str(n, where, "region"); !r.empty()) in.region = r;
    if (const auto rg = Str(n, where, "resource_group"); !rg.empty()) in.resource_group = rg;
    if (const auto dims = n["dimensions"]; dims && !dims.IsNull()) {
      if (!dims.IsMap()) Bad(where, "\"dimensions\" must be a mapping");
      for (const auto& kv : dims) {
        const auto name = kv.first.as<std::string>();
        YAML::Node holder;
        holder["v"] = kv.second;
        // A list gives several values, while a single text stays one value even with commas in it:
        // "a,b" is not split here, unlike in StrList().
        auto values = kv.second.IsSequence()
                          ? StrList(holder, where, "v")
                          : std::vector<std::string>{kv.second.as<std::string>()};
        // An empty list is refused, so a stored dimension has at least one value.
        if (values.empty()) Bad(where, fmt::format("dimension \"{}\" has no value", name));
        in.dimensions.emplace_back(name, std::move(values));
      }
    }
    if (const auto tags = n["tags"]; tags && !tags.IsNull()) {
      if (!tags.IsMap()) Bad(where, "\"tags\" must be a mapping");
      // A tag without a value is kept with an empty text.
      for (const auto& kv : tags)
        in.tags.emplace_back(kv.first.as<std::string>(),
                             kv.second.IsNull() ? "" : kv.second.as<std::string>());
    }
    if (const auto attrs = n["attributes"]; attrs && !attrs.IsNull()) {
      if (!attrs.IsMap()) Bad(where, "\"attributes\" must be a mapping");
      // Numbers and truth values keep their type here, unlike tags and dimensions, which are
      // stored as text.
      in.attributes = ToJson(attrs);
    }
  }

  void ReadProduct(const YAML::Node& n, const std::string& where, const Account& a, Product& p) {
    // A namespace with nothing after it is allowed and means a product without instances.
    if (n.IsNull()) return;
    Keys(n, where, {"instances", "generate"});
    // One set for the whole product, so a generated id that meets a listed one, or one from
    // another "generate" entry, is refused too.
    std::set<std::string> ids;
    // Both listed and generated instances pass through here, so the same rules hold for both.
    auto add = [&](Instance in, const std::string& iw) {
      // Str() accepts a quoted empty text as present, and a generated id always has its number, so
      // this catches a listed id written as "".
      if (in.id.empty()) Bad(iw, "\"id\" is required");
      if (!ids.insert(in.id).second) Bad(iw, fmt::format("instance \"{}\" listed twice", in.id));
      if (!in.resource_group.empty() &&
          std::none_of(a.resource_groups.begin(), a.resource_groups.end(),
                       [&](const ResourceGroup& g) { return g.id == in.resource_group; }))
        Bad(iw,
            fmt::format("resource group \"{}\" is not one of the account's", in.resource_group));
      p.instances.push_back(std::move(in));
    };
    if (const auto list = n["instances"]; list && !list.IsNull()) {
      if (!list.IsSequence()) Bad(where, "\"instances\" must be a list");
      for (size_t i = 0; i < list.size(); ++i) {
        const auto iw = fmt::format("{}.instances[{}]", where, i);
        Keys(list[i], iw,
             {"id", "region", "name", "dimensions", "tags", "resource_group", "attributes"});
        Instance in;
        in.id = Str(list[i], iw, "id", true);
        in.name = Str(list[i], iw, "name");
        ReadInstanceFields(list[i], iw, in);
        add(std::move(in), iw);
      }
    }
    if (const auto gens = n["generate"]; gens && !gens.IsNull()) {
      if (!gens.IsSequence()) Bad(where, "\"generate\" must be a list");
      for (size_t g = 0; g < gens.size(); ++g) {
        const auto gw = fmt::format("{}.generate[{}]", where, g);
        const auto gen = gens[g];
        Keys(gen, gw,
             {"count", "id_prefix", "name_prefix", "digits", "start", "regions", "dimensions",
              "tags", "resource_group", "attributes"});
        if (!gen["count"]) Bad(gw, "\"count\" is required");
        // The number is checked before the loop below runs, so a negative or huge count fails
        // before any instance is made.
        const int64_t count = Int(gen["count"], gw, "count");
        const int64_t digits = gen["digits"] ? Int(gen["digits"], gw, "digits") : 6;
        const int64_t start = gen["start"] ? Int(gen["start"], gw, "start") : 1;
        // At most 18 digits, which still fits a 64-bit number.
        if (count < 0 || count > 10'000'000 || digits < 1 || digits > 18 || start < 0)
          Bad(gw, "needs 0 <= count <= 10000000, 1 <= digits <= 18 and start >= 0");
        const auto prefix = Str(gen, gw, "id_prefix", true);
        const auto name_prefix = Str(gen, gw, "name_prefix");
        auto regions = StrList(gen, gw, "regions");
        // The common fields are read once and copied into each generated instance; the id, the
        // name and, where listed, the region are then set one by one.
        Instance tmpl;
        ReadInstanceFields(gen, gw, tmpl);
        for (int64_t i = 0; i < count; ++i) {
          Instance in = tmpl;
          // Padded with zeros to the given width: start 1 with 6 digits gives "000001", then
          // "000002". The width is a minimum, so a longer number is not cut.
          const auto num = fmt::format("{:0{}}", start + i, digits);
          in.id = prefix + num;
          // Without a name prefix the name stays empty instead of being the bare number.
          in.name = name_prefix.empty() ? "" : name_prefix + num;
          // Regions are dealt out in turn: with regions a and b, three instances land in a, b and
          // a.
          if (!regions.empty()) in.region = regions[static_cast<size_t>(i) % regions.size()];
          add(std::move(in), gw);
        }
      }
    }
  }

  // Only the fields present are set, so that KnobSet::Over() can later tell a zero from a field
  // left out. The operation names are taken as they are, without a check that such an operation
  // exists.
  void ReadKnobs(const YAML::Node& n) {
    if (!n || n.IsNull()) return;
    if (!n.IsMap()) Bad("knobs", "must be a mapping of operation to knobs");
    for (const auto& kv : n) {
      const auto op = kv.first.as<std::string>();
      const auto where = "knobs." + op;
      const auto k = kv.second;
      Keys(k, where,
           {"throttle", "error_5xx", "malformed", "latency_ms", "latency_jitter_ms", "rate_limit"});
      KnobSet set;
      if (k["throttle"]) set.throttle = Ratio(k["throttle"], where, "throttle");
      if (k["error_5xx"]) set.error_5xx = Ratio(k["error_5xx"], where, "error_5xx");
      if (k["malformed"]) set.malformed = Ratio(k["malformed"], where, "malformed");
      if (k["latency_ms"]) set.latency_ms = Int(k["latency_ms"], where, "latency_ms");
      if (k["latency_jitter_ms"])
        set.latency_jitter_ms = Int(k["latency_jitter_ms"], where, "latency_jitter_ms");
      // A missing latency counts as 0 and passes. This is tested here because Int() accepts
      // negative numbers, while Ratio() and Rate() refuse them on their own.
      if (set.latency_ms.value_or(0) < 0 || set.latency_jitter_ms.value_or(0) < 0)
        Bad(where, "latencies must not be negative");
      if (k["rate_limit"]) set.rate_limit = Rate(k["rate_limit"], where, "rate_limit");
      w_.knobs[op] = set;
    }
  }

  // --- Descriptions: the account's buckets and the top-level "descriptions" block ---
  void ReadBuckets(const YAML::Node& n, const std::string& where, Account& a) {
    if (!n || n.IsNull()) return;
    if (!n.IsSequence()) Bad(where, "\"buckets\" must be a list");
    // Names are compared within this account only.
    std::set<std::string> names;
    for (size_t i = 0; i < n.size(); ++i) {
      const auto bw = fmt::format("{}.buckets[{}]", where, i);
      Keys(n[i], bw, {"name", "location"});
      Bucket b{Str(n[i], bw, "name", true), Str(n[i], bw, "location")};
      if (!names.insert(b.name).second) Bad(bw, fmt::format("bucket \"{}\" listed twice", b.name));
      a.buckets.push_back(std::move(b));
    }
  }

  void ReadDescriptions(const YAML::Node& n) {
    if (!n || n.IsNull()) return;
    auto& d = w_.describe;
    Keys(n, "descriptions", {"region_lists", "shardq_without_x20", "edgx_isps"});
    // Reads a mapping from a name to a list of texts. A name with nothing after it is stored with
    // an empty list, which differs from a name that is absent.
    auto listMap = [&](const char* key, std::map<std::string, std::vector<std::string>>& out) {
      const auto m = n[key];
      if (!m || m.IsNull()) return;
      const auto where = fmt::format("descriptions.{}", key);
      if (!m.IsMap()) Bad(where, "must be a mapping");
      for (const auto& kv : m) {
        YAML::Node holder;
        holder["v"] = kv.second;
        out[kv.first.as<std::string>()] = StrList(holder, where, "v");
      }
    };
    listMap("region_lists", d.region_lists);
    listMap("edgx_isps", d.edgx_isps);
    d.shardq_without_x20 = StrList(n, "descriptions", "shardq_without_x20");
  }
  // --- end of descriptions ---

  // Cross-entry checks once everything is read.
  void Check() {
    // One set across all accounts: a request is tied to its account by the access key alone, and
    // the index can hold only one account for each key.
    std::set<std::string> keys;
    for (size_t i = 0; i < w_.accounts.size(); ++i)
      for (const auto& k : w_.accounts[i].keys)
        if (!keys.insert(k.access_key).second)
          Bad(fmt::format("accounts[{}]", i),
              fmt::format("access key \"{}\" is used twice", k.access_key));
    // The region list is the file's, or every region an instance names, in order of appearance.
    std::vector<std::string> seen;
    // Generated instances are included. Instances without a region are skipped.
    for (const auto& a : w_.accounts)
      for (const auto& p : a.products)
        for (const auto& in : p.instances)
          if (!in.region.empty() && std::find(seen.begin(), seen.end(), in.region) == seen.end())
            seen.push_back(in.region);
    if (w_.regions.empty()) {
      w_.regions = std::move(seen);
    } else {
      // With a region list in the file, a region outside it is an error: the simulator makes
      // regional hosts from this list only, so such an instance would have none.
      for (const auto& r : seen)
        if (std::find(w_.regions.begin(), w_.regions.end(), r) == w_.regions.end())
          Bad("regions", fmt::format("instances use region \"{}\", which is not listed", r));
    }
    // Only a warning, as the instances can be used without metrics, for example by the describe
    // services.
    for (const auto& a : w_.accounts)
      for (const auto& p : a.products)
        if (!std::any_of(w_.namespaces.begin(), w_.namespaces.end(),
                         [&](const NamespaceDef& ns) { return ns.name == p.ns; }))
          w_.warnings.push_back(fmt::format(
              "account {}: namespace \"{}\" has no metrics under \"namespaces\"", a.user_id, p.ns));
  }

  World& w_;
};

// ---- Account metadata: monitored hosts, monitor groups, probe tasks ----------------------

void ReadAccountMetadata(Reader& r, const YAML::Node& n, const std::string& where, Account& a) {
  auto& m = a.metadata;
  // Gives an empty list for a missing or null field, so the loops below need no test of their own;
  // anything else that is no list is an error.
  auto list = [&](const char* key) {
    const auto v = n[key];
    if (v && !v.IsNull() && !v.IsSequence()) Bad(where, fmt::format("\"{}\" must be a list", key));
    return v && !v.IsNull() ? v : YAML::Node(YAML::NodeType::Sequence);
  };
  // Filled by the first loop and consulted by the second, so the groups have to be read before the
  // hosts.
  std::set<int64_t> group_ids;
  const auto groups = list("monitor_groups");
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto gw = fmt::format("{}.monitor_groups[{}]", where, i);
    r.Keys(groups[i], gw, {"id", "name"});
    // Checked first because Int() expects a value that is present.
    if (!groups[i]["id"]) Bad(gw, "\"id\" is required");
    MonitorGroup g{Reader::Int(groups[i]["id"], gw, "id"), Reader::Str(groups[i], gw, "name")};
    if (!group_ids.insert(g.id).second) Bad(gw, fmt::format("group {} listed twice", g.id));
    m.monitor_groups.push_back(std::move(g));
  }
  std::set<std::string> ids;
  const auto hosts = list("hosts");
  for (size_t i = 0; i < hosts.size(); ++i) {
    const auto hw = fmt::format("{}.hosts[{}]", where, i);
    r.Keys(hosts[i], hw, {"id", "region", "name", "ips", "groups"});
    MonitoredHost h;
    h.id = Reader::Str(hosts[i], hw, "id", true);
    if (!ids.insert(h.id).second) Bad(hw, fmt::format("host \"{}\" listed twice", h.id));
    h.region = Reader::Str(hosts[i], hw, "region");
    h.name = Reader::Str(hosts[i], hw, "name");
    h.ips = Reader::StrList(hosts[i], hw, "ips");
    // Accepts a list or a text such as "12,15"; each part is wrapped in a node for Int().
    for (const auto& g : Reader::StrList(hosts[i], hw, "groups")) {
      const auto id = Reader::Int(YAML::Node(g), hw, "groups");
      // A host may name only groups of its own account.
      if (!group_ids.contains(id)) Bad(hw, fmt::format("monitor group {} is not listed", id));
      h.groups.push_back(id);
    }
    m.hosts.push_back(std::move(h));
  }
  // The set is used again for the probe tasks, so a task may have the same id as a host.
  ids.clear();
  const auto sites = list("site_monitors");
  for (size_t i = 0; i < sites.size(); ++i) {
    const auto sw = fmt::format("{}.site_monitors[{}]", where, i);
    r.Keys(sites[i], sw, {"id", "name", "address", "type"});
    SiteMonitorTask t{Reader::Str(sites[i], sw, "id", true), Reader::Str(sites[i], sw, "name"),
                      Reader::Str(sites[i], sw, "address"), Reader::Str(sites[i], sw, "type")};
    if (t.type.empty()) t.type = "HTTP";
    if (!ids.insert(t.id).second) Bad(sw, fmt::format("task \"{}\" listed twice", t.id));
    m.site_monitors.push_back(std::move(t));
  }
  // These ids are numbers and have a set of their own, apart from the text ids above.
  std::set<int64_t> detect_ids;
  const auto detects = list("detect_tasks");
  for (size_t i = 0; i < detects.size(); ++i) {
    const auto dw = fmt::format("{}.detect_tasks[{}]", where, i);
    const auto d = detects[i];
    r.Keys(d, dw, {"id", "name", "type", "group_id", "group_name", "json_data"});
    if (!d["id"]) Bad(dw, "\"id\" is required");
    DetectTask t;
    t.id = Reader::Int(d["id"], dw, "id");
    if (!detect_ids.insert(t.id).second) Bad(dw, fmt::format("task {} listed twice", t.id));
    t.name = Reader::Str(d, dw, "name");
    t.type = Reader::Str(d, dw, "type");
    // Optional: the default stays when it is absent. Unlike the groups of a host, the id is not
    // looked up among the account's groups.
    if (d["group_id"]) t.group_id = Reader::Int(d["group_id"], dw, "group_id");
    t.group_name = Reader::Str(d, dw, "group_name");
    // A mapping is sent as its JSON text; a text is sent as it is (it may be no JSON at all).
    if (const auto j = d["json_data"]; j && j.IsMap()) {
      // Turned into compact text, so {a: 1} is stored as {"a":1}.
      t.json_data = Reader::ToJson(j).dump();
    } else if (j && !j.IsNull()) {
      // A list also ends up here and is refused, since Str() takes only a single text.
      t.json_data = Reader::Str(d, dw, "json_data");
    }
    m.detect_tasks.push_back(std::move(t));
  }
}

// ---------------------------------------------------------------------------------------

}  // namespace

// Both kinds of exception end here as a failed result: WorldError for the checks of the Reader,
// YAML::Exception for broken syntax and for values that do not convert.
Result<World> ParseWorld(std::string_view yaml_text) {
  World w;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml_text));
    Reader(w).ReadWorld(root);
  } catch (const WorldError& e) {
    return Fail(e.text);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("world: {}", e.what()));
  }
  // Runs after the Reader is done, when the lists no longer change. The positions it stores stay
  // right when the World is moved into the result.
  w.Index();
  return w;
}

// Adds the path to an error of ParseWorld(), which knows only the text. A file that opens but is
// empty is reported as "world: file: is empty" with the path behind it.
Result<World> LoadWorld(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("world: cannot read {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  auto w = ParseWorld(ss.str());
  if (!w) return Fail(fmt::format("{} ({})", w.error().text(), path));
  return w;
}

}  // namespace obv::cloudsim
