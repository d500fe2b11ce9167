/*
 * Serves computed monitoring data through two calls. Cursor checks a query and packs it into a
 * text; BatchExport unpacks that text, lets Export write the records from that position on, and
 * returns a cursor for the position after them. No position is kept here between calls, so the
 * cursor text carries all of it. Values come from a hash of the series and the number of the
 * period, so reading a period again gives the same numbers. The shared state is the map of series
 * sets, filled by the constructor, with each set built on first use.
 */
#include "cloudsim/monitor_data.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>

#include "utils/tools/helpers.h"
#include "utils/tools/unix_time.h"

namespace obv::cloudsim {

namespace {

constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

// Passing an earlier result as h continues that hash, so hashing pieces in turn equals hashing
// their concatenation.
uint64_t Fnv1a(std::string_view text, uint64_t h = 0xcbf29ce484222325ULL) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Picks where a series starts on its cycle of 0 to 9999. The slashes separate the parts, so the
// key "ab" with metric "c" and the key "a" with metric "bc" are hashed as different texts.
uint32_t SeriesBase(std::string_view key, std::string_view metric, std::string_view statistic) {
  uint64_t h = Fnv1a(key);
  h = Fnv1a("/", h);
  h = Fnv1a(metric, h);
  h = Fnv1a("/", h);
  h = Fnv1a(statistic, h);
  return static_cast<uint32_t>(h % 10000);
}

// The value in hundredths: 0 to 9999.
uint32_t HundredthsAt(uint32_t base, int64_t timestamp_ms, int64_t period) {
  // The value climbs by 0.01 per period and wraps after 99.99. With period 60 the time 120000 is
  // slot 2, so a base of 9999 gives (9999 + 2) % 10000 = 1, that is 0.01.
  const int64_t slot = timestamp_ms / 1000 / period;
  return static_cast<uint32_t>((base + static_cast<uint64_t>(slot) % 10000) % 10000);
}

}  // namespace

void AppendHundredths(std::string& out, uint32_t n) {
  // n / 100 written as its shortest decimal: 12.34, 12.3, 12, 0.05.
  out += std::to_string(n / 100);
  const uint32_t frac = n % 100;
  if (frac == 0) return;
  out += '.';
  out += static_cast<char>('0' + frac / 10);
  if (frac % 10 != 0) out += static_cast<char>('0' + frac % 10);
}

namespace {

// Smallest multiple of step that is >= v (v >= 0).
int64_t AlignUp(int64_t v, int64_t step) {
  const int64_t r = v % step;
  if (r == 0) return v;
  // Compares before adding, as v + (step - r) could overflow. AlignUp(61000, 60000) has r = 1000
  // and returns 61000 + 59000 = 120000; the capped result kMaxTime need not be a multiple of step.
  return v > kMaxTime - (step - r) ? kMaxTime : v + (step - r);
}

struct Matcher {
  std::string label;
  std::string value;
  bool equals = true;
};

// One bad entry fails the whole list. An empty list gives no matchers, which selects every series.
Result<std::vector<Matcher>> ReadMatchers(const nlohmann::json& chain) {
  std::vector<Matcher> out;
  if (!chain.is_array()) return Fail("matchers must be a list");
  for (const auto& m : chain) {
    // contains has to come before each [] here: on a const JSON object, [] with a missing key is
    // undefined behaviour.
    if (!m.is_object() || !m.contains("Label") || !m["Label"].is_string() || !m.contains("Value") ||
        !m["Value"].is_string() || !m.contains("Operator") || !m["Operator"].is_string())
      return Fail("every matcher needs the texts Label, Value and Operator");
    const auto op = m["Operator"].get<std::string>();
    if (op != "EQUALS" && op != "NOT_EQUALS")
      return Fail(fmt::format("matcher operator \"{}\" is not supported (EQUALS, NOT_EQUALS)", op));
    out.push_back({m["Label"].get<std::string>(), m["Value"].get<std::string>(), op == "EQUALS"});
  }
  return out;
}

SimResponse BadParam(const CallContext& call, std::string_view message) {
  return ApiError(400, "InvalidParameter", message, call.request_id, call.host);
}

}  // namespace

// One series: the record parts that do not change from period to period.
struct MonitorData::SeriesSet {
  struct Series {
    std::string key;
    std::string middle;  // ,"Timestamp" comes before; this is ,"Dimensions":[...],"Measurements":{
    std::vector<std::pair<std::string, std::string>> labels;
    // Kept in the same order as stat_keys, because Export pairs the two by index.
    std::vector<uint32_t> base;  // per statistic
  };
  std::string head;                    // {"Namespace":..,"Metric":..,"Period":
  std::vector<std::string> stat_keys;  // "Average": ...
  std::vector<Series> series;
};

struct MonitorData::LazySet {
  const Account* account = nullptr;
  const Product* product = nullptr;
  const MetricDef* metric = nullptr;
  std::once_flag once;
  std::unique_ptr<SeriesSet> set;

  const SeriesSet& Get() {
    // call_once makes concurrent requests for the same set wait for a single build; if Build
    // throws, the next Get starts it again with a new set.
    std::call_once(once, [this] { Build(); });
    return *set;
  }

  void Build() {
    set = std::make_unique<SeriesSet>();
    set->head = fmt::format("{{\"Namespace\":{},\"Metric\":{},\"Period\":", JsonString(product->ns),
                            JsonString(metric->name));
    for (const auto& s : metric->statistics) set->stat_keys.push_back(JsonString(s) + ":");
    for (const auto& in : product->instances) {
      // The values of each dimension; an instance without one of them has no such series.
      std::vector<const std::vector<std::string>*> values;
      // values keeps pointers to these two, so they have to live until the combinations of this
      // instance are done.
      std::vector<std::string> own_id{in.id}, user{account->user_id};
      bool applies = true;
      for (const auto& d : metric->dimensions) {
        const std::vector<std::string>* v = nullptr;
        for (const auto& [name, vals] : in.dimensions)
          if (name == d) v = &vals;
        // userId and instanceId fall back to the account and the instance id only when the
        // instance lists no dimension of that name.
        if (!v && d == "userId") v = &user;
        if (!v && d == "instanceId") v = &own_id;
        if (!v) {
          applies = false;
          break;
        }
        values.push_back(v);
      }
      if (!applies) continue;
      // Every combination, the last dimension varying fastest.
      std::vector<size_t> pick(values.size(), 0);
      // Counts through the combinations like an odometer: with 2 and 3 values, pick runs 00, 01,
      // 02, 10, 11, 12, then the carry runs off the front, i becomes 0 and the loop ends. A metric
      // without dimensions gets one series with an empty key.
      while (true) {
        SeriesSet::Series s;
        s.middle = ",\"Dimensions\":[";
        for (size_t i = 0; i < values.size(); ++i) {
          const auto& name = metric->dimensions[i];
          const auto& value = (*values[i])[pick[i]];
          s.labels.emplace_back(name, value);
          if (i > 0) s.middle += ',';
          s.middle += "{\"Label\":" + JsonString(name) + ",\"Value\":" + JsonString(value) + "}";
          // Leaving userId out makes the values independent of the account: two accounts whose
          // other dimensions are equal get equal numbers for a metric.
          if (name != "userId") {
            if (!s.key.empty()) s.key += ',';
            s.key += value;
          }
        }
        s.middle += "],\"Measurements\":{";
        for (const auto& st : metric->statistics)
          s.base.push_back(SeriesBase(s.key, metric->name, st));
        set->series.push_back(std::move(s));
        size_t i = values.size();
        while (i > 0 && ++pick[i - 1] == values[i - 1]->size()) pick[--i] = 0;
        if (i == 0) break;
      }
    }
  }
};

// DecodeCursor reads these same keys, so both must change together. The matchers travel along,
// which is why BatchExport takes none of its own.
std::string EncodeCursor(const CursorState& c, std::string_view mark) {
  nlohmann::json j = {{"namespace", c.ns},
                      {"metric", c.metric},
                      {"window", c.window},
                      {"startTime", c.start_ms},
                      {"endTime", c.end_ms},
                      {"offset", c.offset},
                      {"matchers", {{"chain", c.matchers}}}};
  return std::string(mark) + tools::Base64Encode(j.dump());
}

// Checks form and range but not meaning: whether namespace, metric and window exist is left to
// BatchExport, and the matcher entries are left to Export. Text without the mark is decoded as it
// stands.
Result<CursorState> DecodeCursor(std::string_view text, std::string_view mark) {
  if (!mark.empty() && text.starts_with(mark)) text.remove_prefix(mark.size());
  auto raw = tools::Base64DecodeWrapper(text);
  if (!raw) return Fail("the cursor is no Base64 text");
  const auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("the cursor holds no JSON object");
  CursorState c;
  try {
    c.ns = j.at("namespace").get<std::string>();
    c.metric = j.at("metric").get<std::string>();
    c.window = j.at("window").get<int64_t>();
    c.start_ms = j.at("startTime").get<int64_t>();
    c.end_ms = j.at("endTime").get<int64_t>();
    c.offset = j.value("offset", int64_t{0});
    if (j.contains("matchers")) c.matchers = j["matchers"].value("chain", nlohmann::json::array());
  } catch (const nlohmann::json::exception&) {
    return Fail("the cursor lacks namespace, metric, window, startTime or endTime");
  }
  if (c.window < 1 || c.start_ms < 0 || c.offset < 0 || !c.matchers.is_array())
    return Fail("the cursor's window, position or matchers are out of range");
  return c;
}

// Gives as a number what Export writes as text, as both go through SeriesBase and HundredthsAt.
// series_key has to be joined the way Build does it: dimension values in order, without userId,
// separated by commas.
double RecordValue(std::string_view series_key, std::string_view metric, std::string_view statistic,
                   int64_t timestamp_ms, int64_t period) {
  return HundredthsAt(SeriesBase(series_key, metric, statistic), timestamp_ms, period) / 100.0;
}

// Registers the metrics of each product whose namespace the world defines, without building any
// series yet. The sets point into world, so it must outlive this object and its lists must not
// change.
MonitorData::MonitorData(const World& world) : world_(world) {
  for (const auto& a : world.accounts)
    for (const auto& p : a.products) {
      const auto* ns = world.FindNamespace(p.ns);
      if (!ns) continue;
      for (const auto& m : ns->metrics) {
        auto lazy = std::make_unique<LazySet>();
        lazy->account = &a;
        lazy->product = &p;
        lazy->metric = &m;
        sets_[fmt::format("{}\x1f{}\x1f{}", a.user_id, p.ns, m.name)] = std::move(lazy);
      }
    }
}

// Defined here, where LazySet is complete, because unique_ptr needs the full type to delete it.
MonitorData::~MonitorData() = default;

const MonitorData::SeriesSet* MonitorData::Find(const Account& account, std::string_view ns,
                                                std::string_view metric) const {
  auto it = sets_.find(fmt::format("{}\x1f{}\x1f{}", account.user_id, ns, metric));
  // Compares addresses, so account has to be the object inside the World; a copy with the same
  // user id finds nothing.
  if (it == sets_.end() || it->second->account != &account) return nullptr;
  return &it->second->Get();
}

// Writes up to length records, period by period and series by series within a period. A position
// is a pair: the start of a period and the index of the next series in the unfiltered list.
// Without matching series it still walks the periods, so the cursor moves on.
Result<MonitorData::Batch> MonitorData::Export(const Account& account, const CursorState& cursor,
                                               int64_t length, TimePoint now) const {
  if (cursor.window < 1 || cursor.window > 366 * 86400) return Fail("window out of range");
  auto matchers = ReadMatchers(cursor.matchers);
  if (!matchers) return std::unexpected(matchers.error());

  Batch b;
  b.next = cursor;
  const SeriesSet* set = Find(account, cursor.ns, cursor.metric);
  const SeriesSet empty;
  if (!set) set = &empty;

  // Matchers on userId are decided once for the whole account; others per series.
  bool none = false;
  std::vector<const Matcher*> per_series;
  for (const auto& m : *matchers) {
    if (m.label == "userId") {
      // An EQUALS matcher fails when the id differs, a NOT_EQUALS one when it is the same; either
      // failure empties the whole result.
      if ((m.value == account.user_id) != m.equals) none = true;
    } else {
      per_series.push_back(&m);
    }
  }
  std::vector<uint32_t> picked;  // indexes of matching series, when filtering
  const bool filtered = none || !per_series.empty();
  if (filtered && !none) {
    for (uint32_t i = 0; i < set->series.size(); ++i) {
      bool ok = true;
      for (const Matcher* m : per_series) {
        const auto& labels = set->series[i].labels;
        auto it = std::find_if(labels.begin(), labels.end(),
                               [&](const auto& l) { return l.first == m->label; });
        // A series without the label counts as unequal, so EQUALS drops it and NOT_EQUALS keeps
        // it. One failed matcher is enough to drop a series.
        const bool eq = it != labels.end() && it->second == m->value;
        if (eq != m->equals) ok = false;
      }
      if (ok) picked.push_back(i);
    }
  }
  const size_t in_slot = filtered ? picked.size() : set->series.size();

  const int64_t w_ms = cursor.window * 1000;
  const int64_t now_ms = tools::UnixMillis(now);
  const int64_t ready_ms =
      now_ms -
      std::chrono::duration_cast<std::chrono::milliseconds>(world_.monitor.data_delay).count();
  const int64_t floor_ms =
      now_ms -
      std::chrono::duration_cast<std::chrono::milliseconds>(world_.monitor.retention).count();

  int64_t t = AlignUp(cursor.start_ms, w_ms);
  // The offset belongs to the period at start_ms exactly; if alignment moves t to another period,
  // that one begins at its first series.
  int64_t offset = t == cursor.start_ms ? cursor.offset : 0;
  // Periods older than the retention are skipped. The floor is negative when the retention reaches
  // back past the epoch, hence the max with 0, as AlignUp needs v >= 0.
  if (t < floor_ms) {
    t = AlignUp(std::max<int64_t>(floor_ms, 0), w_ms);
    offset = 0;
  }
  if (offset >= static_cast<int64_t>(set->series.size()) && offset > 0 && t <= kMaxTime - w_ms) {
    t += w_ms;  // that period is done
    offset = 0;
  }
  // A period is due when it starts before the end, has been over for at least the data delay, and
  // its end fits in int64_t. With a 60 s window, a 30 s delay and now at 200 s, ready is 170 s:
  // the slot at 60 s is due, the one at 120 s not before 210 s.
  auto due = [&](int64_t slot) {
    return slot < cursor.end_ms && slot <= ready_ms - w_ms && slot <= kMaxTime - w_ms;
  };

  auto& out = b.records;
  out.reserve(static_cast<size_t>(std::min<int64_t>(length, 100000)) * 256);
  auto it = std::back_inserter(out);
  while (static_cast<int64_t>(b.count) < length && due(t)) {
    // Maps offset, an index into the unfiltered list, to a place in picked: with picked 1, 4, 7
    // and offset 5 the search gives j = 2, which is series 7. picked was filled in ascending
    // order, as lower_bound requires.
    size_t j = filtered ? static_cast<size_t>(std::lower_bound(picked.begin(), picked.end(),
                                                               static_cast<uint64_t>(offset)) -
                                              picked.begin())
                        : static_cast<size_t>(std::min<int64_t>(offset, in_slot));
    for (; j < in_slot && static_cast<int64_t>(b.count) < length; ++j) {
      const size_t i = filtered ? picked[j] : j;
      const auto& s = set->series[i];
      if (b.count > 0) out += ',';
      out += set->head;
      fmt::format_to(it, "{},\"Timestamp\":{}", cursor.window, t);
      out += s.middle;
      for (size_t k = 0; k < s.base.size(); ++k) {
        if (k > 0) out += ',';
        out += set->stat_keys[k];
        AppendHundredths(out, HundredthsAt(s.base[k], t, cursor.window));
      }
      fmt::format_to(it, "}},\"LogTime\":{}}}", t + w_ms);
      ++b.count;
      offset = static_cast<int64_t>(i) + 1;
    }
    // t and offset stay as they are: with 3 series and length 2, the next cursor keeps this period
    // and offset 2. If the batch fills up on a period's last series, j equals in_slot and t moves
    // on instead.
    if (j < in_slot) break;  // the batch is full inside this period
    t += w_ms;
    offset = 0;
  }
  b.next.start_ms = t;
  b.next.offset = offset;
  b.exhausted = t >= cursor.end_ms;
  // True when length cut the batch and more is due now. After a shorter batch all due data has
  // been given, and the cursor still serves for a later call unless it is exhausted.
  b.has_next = static_cast<int64_t>(b.count) >= length && due(t);
  return b;
}

SimResponse MonitorData::Cursor(const CallContext& call) const {
  const auto ns_name = Param(call.params, "Namespace");
  const auto metric_name = Param(call.params, "Metric");
  for (const auto& [name, value] : {std::pair{"Namespace", ns_name},
                                    {"Metric", metric_name},
                                    {"Period", Param(call.params, "Period")}})
    if (value.empty())
      return ApiError(400, "MissingParameter",
                      fmt::format("The input parameter \"{}\" that is mandatory for processing "
                                  "this request is not supplied.",
                                  name),
                      call.request_id, call.host);
  const auto* ns = call.world.FindNamespace(ns_name);
  const auto* metric = ns ? ns->FindMetric(metric_name) : nullptr;
  if (!metric)
    return ApiError(404, "ResourceNotFound",
                    fmt::format("The namespace {} has no metric {}.", ns_name, metric_name),
                    call.request_id, call.host);
  const auto period = ParseInt64(Param(call.params, "Period"));
  if (!period || *period < 1)
    return BadParam(call, "Period must be a positive whole number of seconds.");
  if (std::find(metric->periods.begin(), metric->periods.end(), *period) == metric->periods.end())
    return BadParam(call,
                    fmt::format("The metric {} keeps the periods {}; Period {} is not one of them.",
                                metric->name, fmt::join(metric->periods, ","), *period));
  CursorState c;
  c.ns = ns_name;
  c.metric = metric_name;
  c.window = *period;
  const int64_t now_ms = tools::UnixMillis(call.now);
  // Without StartTime the cursor opens at call.now, so it yields periods that begin from then on.
  int64_t start = now_ms;
  if (const auto s = Param(call.params, "StartTime"); !s.empty()) {
    const auto v = ParseInt64(s);
    if (!v || *v < 0) return BadParam(call, "StartTime must be milliseconds since the Unix epoch.");
    start = *v;
  }
  if (const auto e = Param(call.params, "EndTime"); !e.empty()) {
    const auto v = ParseInt64(e);
    if (!v || *v <= start) return BadParam(call, "EndTime must be milliseconds after StartTime.");
    c.end_ms = *v;
  }
  // EndTime was checked against the start before this alignment. With Period 60, StartTime 61000
  // and EndTime 90000 the cursor starts at 120000, past its end, and its first batch is empty and
  // exhausted.
  c.start_ms = AlignUp(start, c.window * 1000);
  if (const auto m = Param(call.params, "Matchers"); !m.empty()) {
    c.matchers = nlohmann::json::parse(m, nullptr, false);
    if (c.matchers.is_discarded()) return BadParam(call, "Matchers must be a JSON list.");
    if (auto checked = ReadMatchers(c.matchers); !checked)
      return BadParam(call, fmt::format("Matchers: {}.", checked.error().text()));
  }
  return JsonAnswer(
      fmt::format(R"({{"Code":200,"Success":true,"Message":"","RequestId":{},"Cursor":{}}})",
                  JsonString(call.request_id),
                  JsonString(EncodeCursor(c, call.world.monitor.cursor_mark))),
      call.request_id);
}

SimResponse MonitorData::BatchExport(const CallContext& call) const {
  const auto text = Param(call.params, "Cursor");
  if (text.empty())
    return ApiError(400, "MissingParameter",
                    "The input parameter \"Cursor\" that is mandatory for processing this request "
                    "is not supplied.",
                    call.request_id, call.host);
  auto cursor = DecodeCursor(text, call.world.monitor.cursor_mark);
  if (!cursor)
    return ApiError(400, "InvalidCursor",
                    fmt::format("The cursor is invalid: {}.", cursor.error().text()),
                    call.request_id, call.host);
  const auto ns = Param(call.params, "Namespace");
  const auto metric = Param(call.params, "Metric");
  if ((!ns.empty() && ns != cursor->ns) || (!metric.empty() && metric != cursor->metric))
    return ApiError(400, "InvalidCursor",
                    fmt::format("The cursor was opened for {} {}, not for {} {}.", cursor->ns,
                                cursor->metric, ns, metric),
                    call.request_id, call.host);
  const auto* def = call.world.FindNamespace(cursor->ns);
  const auto* metric_def = def ? def->FindMetric(cursor->metric) : nullptr;
  if (!metric_def)
    return ApiError(404, "ResourceNotFound",
                    fmt::format("The namespace {} has no metric {}.", cursor->ns, cursor->metric),
                    call.request_id, call.host);
  if (std::find(metric_def->periods.begin(), metric_def->periods.end(), cursor->window) ==
      metric_def->periods.end())
    return ApiError(
        400, "InvalidCursor",
        fmt::format("The cursor's window {} is no period of {}.", cursor->window, cursor->metric),
        call.request_id, call.host);
  int64_t length = call.world.monitor.default_length;
  if (const auto l = Param(call.params, "Length"); !l.empty()) {
    const auto v = ParseInt64(l);
    if (!v || *v < 0) return BadParam(call, "Length must be a whole number, 0 or more.");
    // Length 0 means the default, as does a missing Length; one above max_length is cut down to
    // it.
    if (*v > 0) length = std::min(*v, call.world.monitor.max_length);
  }
  auto batch = Export(call.account, *cursor, length, call.now);
  if (!batch)
    return ApiError(400, "InvalidCursor",
                    fmt::format("The cursor is invalid: {}.", batch.error().text()),
                    call.request_id, call.host);
  // An empty cursor marks the end of the export. Until then a cursor is returned even after a
  // batch without records, so that the caller can ask again once more periods are due.
  const std::string next =
      batch->exhausted ? std::string() : EncodeCursor(batch->next, call.world.monitor.cursor_mark);
  std::string body;
  body.reserve(batch->records.size() + 512);
  // Leaves the DataResults array open. The records already carry their commas, so they are
  // appended unchanged before the array and the object are closed.
  body += fmt::format(
      R"({{"Code":200,"Success":true,"Message":"","RequestId":{},"Cursor":{},"Length":{},"Anchor":{},"HasNext":{},"DataResults":[)",
      JsonString(call.request_id), JsonString(next), batch->count, batch->next.start_ms,
      batch->has_next);
  body += batch->records;
  body += "]}";
  auto r = JsonAnswer(std::move(body), call.request_id);
  r.items = batch->count;
  return r;
}

}  // namespace obv::cloudsim
