/*
 * Keeps the exporter's running figures and gives them out in two forms: Expose as metric samples,
 * Status as JSON. A Registry leads to the receiver track and the collector tracks, and a collector
 * track to its metric and refresh tracks. Events are reported into the tracks as they happen, and
 * a reading walks down this tree. Many counters are atomics, while error texts, maps and lists are
 * guarded by the mutex of the object that holds them. Where locks nest, the registry's comes
 * first, then the collector's, then the metric's; the reverse order could deadlock.
 */
#include "utils/selfmon/registry.h"

#include <algorithm>
#include <chrono>

#include "utils/selfmon/process_stats.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/unix_time.h"

namespace obv::selfmon {
namespace {

// Enough for figures that stand alone: no other data is published through them, and the error
// texts have a mutex.
constexpr auto kRelaxed = std::memory_order_relaxed;

Labels With(Labels base, std::initializer_list<std::pair<std::string, std::string>> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// An error text as the status shows it: one line, at most 300 bytes.
std::string Short(std::string_view text) {
  std::string s(text.substr(0, 300));
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ';';
  }
  return s;
}

nlohmann::json ErrorJson(const LastError& e) {
  if (e.at == 0) return nullptr;
  return {{"error", e.text}, {"at", e.at}};
}

nlohmann::json TimeOrNull(int64_t t) {
  return t == 0 ? nlohmann::json(nullptr) : nlohmann::json(t);
}

}  // namespace

std::string_view NameOf(CallOutcome o) {
  // The enumerator's number picks the name, so this list must keep the order of the enum, and a
  // new enumerator needs its name here. The other two NameOf functions work alike.
  static constexpr std::string_view kNames[] = {"ok", "throttled", "server_error", "client_error",
                                                "transport_error"};
  return kNames[static_cast<size_t>(o)];
}

std::string_view NameOf(Reopen r) {
  static constexpr std::string_view kNames[] = {"outdated",    "window_changed", "unreadable",
                                                "undecodable", "refused",        "ended"};
  return kNames[static_cast<size_t>(r)];
}

std::string_view NameOf(MetaKind k) {
  static constexpr std::string_view kNames[] = {"metric_meta", "hosts",        "resource_groups",
                                                "tags",        "descriptions", "site_tasks",
                                                "detect_tasks"};
  return kNames[static_cast<size_t>(k)];
}

// ---- MetricTrack

void MetricTrack::BatchDelivered(uint64_t delivered, uint64_t duplicates, uint64_t invalid_names,
                                 int64_t newest_point, int64_t now) {
  points_.fetch_add(delivered, kRelaxed);
  duplicates_.fetch_add(duplicates, kRelaxed);
  invalid_.fetch_add(invalid_names, kRelaxed);
  batches_.fetch_add(1, kRelaxed);
  int64_t seen = newest_point_.load(kRelaxed);
  // Raises newest_point_ but never lowers it. When another task changes it first, the failed
  // exchange loads that value into seen and the test runs again: with 100 stored, a batch ending
  // at 90 changes nothing, while one ending at 120 is stored.
  while (newest_point > seen && !newest_point_.compare_exchange_weak(seen, newest_point)) {
  }
  last_batch_.store(now, kRelaxed);
  Attempt(now);
}

// A refused batch still counts as a batch and moves last_batch_, but newest_point_ stays, so the
// reported lag goes on growing while the receiver refuses the data.
void MetricTrack::BatchRefused(uint64_t points, uint64_t duplicates, uint64_t invalid_names,
                               std::string_view error, int64_t now) {
  refused_.fetch_add(points, kRelaxed);
  duplicates_.fetch_add(duplicates, kRelaxed);
  invalid_.fetch_add(invalid_names, kRelaxed);
  batches_.fetch_add(1, kRelaxed);
  last_batch_.store(now, kRelaxed);
  {
    // Text and time are replaced together under the lock, so Status cannot pair one error's text
    // with another's time. A later delivery does not clear them.
    tools::MutexLock l(mu_);
    error_ = {Short(error), now};
  }
  Attempt(now);
}

// For a pass that ended without a batch: the point and batch counters and last_batch_ stay as they
// are, the error is noted, and Attempt is called as on the two batch paths.
void MetricTrack::PassFailed(std::string_view error, int64_t now) {
  {
    tools::MutexLock l(mu_);
    error_ = {Short(error), now};
  }
  Attempt(now);
}

void MetricTrack::Expose(Exposition& out, const Labels& collector, int64_t now) const {
  const Labels l = With(collector, {{"namespace", ns_}, {"metric", metric_}});
  out.Add("obv_export_points_total", Type::kCounter,
          "Points delivered to the receiver, per exported metric.", l,
          static_cast<double>(points_.load(kRelaxed)));
  const std::pair<const char*, const std::atomic<uint64_t>*> dropped[] = {
      {"duplicate", &duplicates_}, {"invalid_name", &invalid_}, {"refused", &refused_}};
  for (const auto& [reason, counter] : dropped) {
    out.Add("obv_export_points_dropped_total", Type::kCounter,
            "Points not delivered: already written (duplicate), a series name the receiver cannot "
            "take (invalid_name), or refused by the receiver (refused).",
            With(l, {{"reason", reason}}), static_cast<double>(counter->load(kRelaxed)));
  }
  for (size_t i = 0; i < kReopens; ++i) {
    out.Add("obv_export_cursor_reopened_total", Type::kCounter,
            "Cursors given up and opened anew, by reason.",
            With(l, {{"reason", std::string(NameOf(static_cast<Reopen>(i)))}}),
            static_cast<double>(reopened_[i].load(kRelaxed)));
  }
  out.Add("obv_export_period_seconds", Type::kGauge, "The period of the exported metric.", l,
          static_cast<double>(period_));
  // 0 means that no point was delivered yet. Without this test the lag would be the whole time
  // since 1970; with newest 940 and now 1000 it is 60.
  if (const int64_t newest = newest_point_.load(kRelaxed); newest != 0) {
    out.Add("obv_export_lag_seconds", Type::kGauge,
            "Now minus the time of the newest point delivered.", l,
            static_cast<double>(now - newest));
  }
  if (const int64_t last = last_batch_.load(kRelaxed); last != 0) {
    out.Add("obv_export_last_batch_timestamp_seconds", Type::kGauge,
            "When the last batch of the metric went to the receiver.", l,
            static_cast<double>(last));
  }
}

nlohmann::json MetricTrack::Status(int64_t now) const {
  // Read once, so that newest_point and lag_seconds in the same answer belong together. The
  // counters are read one by one and may be moments apart.
  const int64_t newest = newest_point_.load(kRelaxed);
  nlohmann::json j = {
      {"namespace", ns_},
      {"metric", metric_},
      {"period_seconds", period_},
      {"points", points_.load(kRelaxed)},
      {"batches", batches_.load(kRelaxed)},
      {"newest_point", TimeOrNull(newest)},
      {"lag_seconds", newest == 0 ? nlohmann::json(nullptr) : nlohmann::json(now - newest)},
      {"last_batch", TimeOrNull(last_batch_.load(kRelaxed))},
      {"dropped",
       {{"duplicate", duplicates_.load(kRelaxed)},
        {"invalid_name", invalid_.load(kRelaxed)},
        {"refused", refused_.load(kRelaxed)}}}};
  tools::MutexLock l(mu_);
  j["last_error"] = ErrorJson(error_);
  return j;
}

// ---- RefreshTrack

void RefreshTrack::CallEnded(CallOutcome outcome, std::string_view error, int64_t now) {
  // Counted before the outcome is looked at: a throttled call makes the round count as a refresh,
  // but not as a failed one. The error of a real failure waits in round_error_ until RoundEnded.
  round_calls_.fetch_add(1, kRelaxed);
  if (outcome == CallOutcome::kOk || outcome == CallOutcome::kThrottled) return;
  round_failures_.fetch_add(1, kRelaxed);
  tools::MutexLock l(mu_);
  round_error_ = {Short(error), now};
}

void RefreshTrack::RoundEnded(double seconds, uint64_t items, int64_t now) {
  items_.store(items, kRelaxed);
  // exchange reads the count and clears it for the next round in one step. A round without calls
  // ends here, so the time, duration and outcome of the last real refresh are not overwritten;
  // only the item count is.
  if (round_calls_.exchange(0) == 0) return;  // not due in this round
  // One failure is enough: three calls with one server error make one failed refresh, and
  // last_success_ keeps its older time.
  const bool failed = round_failures_.exchange(0) != 0;
  duration_.store(seconds, kRelaxed);
  last_refresh_.store(now, kRelaxed);
  if (failed) {
    failed_.fetch_add(1, kRelaxed);
    tools::MutexLock l(mu_);
    error_ = round_error_;
  } else {
    ok_.fetch_add(1, kRelaxed);
    last_success_.store(now, kRelaxed);
  }
}

void RefreshTrack::Expose(Exposition& out, const Labels& l) const {
  const std::pair<const char*, const std::atomic<uint64_t>*> refreshes[] = {{"ok", &ok_},
                                                                            {"error", &failed_}};
  for (const auto& [outcome, counter] : refreshes) {
    out.Add("obv_metadata_refresh_total", Type::kCounter,
            "Metadata refreshes that called the cloud, by outcome (error: some call failed).",
            With(l, {{"outcome", outcome}}), static_cast<double>(counter->load(kRelaxed)));
  }
  out.Add("obv_metadata_items", Type::kGauge, "Items of the kind in the enrichment stores.", l,
          static_cast<double>(items_.load(kRelaxed)));
  if (const int64_t t = last_success_.load(kRelaxed); t != 0) {
    out.Add("obv_metadata_last_success_timestamp_seconds", Type::kGauge,
            "When the last refresh without a failed call ended.", l, static_cast<double>(t));
  }
  // duration_ has no value that means none, so last_refresh_ tells whether a refresh has ended
  // yet.
  if (last_refresh_.load(kRelaxed) != 0) {
    out.Add("obv_metadata_refresh_duration_seconds", Type::kGauge,
            "How long the last refresh of the kind took.", l, duration_.load(kRelaxed));
  }
}

nlohmann::json RefreshTrack::Status() const {
  nlohmann::json j = {
      {"last_refresh", TimeOrNull(last_refresh_.load(kRelaxed))},
      {"last_success", TimeOrNull(last_success_.load(kRelaxed))},
      {"duration_seconds", duration_.load(kRelaxed)},
      {"items", items_.load(kRelaxed)},
      {"refreshes", {{"ok", ok_.load(kRelaxed)}, {"error", failed_.load(kRelaxed)}}}};
  tools::MutexLock l(mu_);
  j["last_error"] = ErrorJson(error_);
  return j;
}

// ---- CollectorTrack

MetricTrack& CollectorTrack::Metric(const std::string& ns, const std::string& metric,
                                    int64_t period) {
  // Searching and adding under one lock gives two tasks that ask for the same pair the same track.
  // period counts only at creation; a later call with another period gets the track as it is. The
  // reference is used after the lock is gone, so metrics_ must not move its elements when it
  // grows.
  tools::MutexLock l(mu_);
  for (MetricTrack& m : metrics_) {
    if (m.ns() == ns && m.metric() == metric) return m;
  }
  return metrics_.emplace_back(ns, metric, period);
}

void CollectorTrack::Failed(std::string_view why) {
  tools::MutexLock l(mu_);
  // An empty failed_ stands for a collector that has not failed, so why must hold some text.
  failed_ = Short(why);
}

void CollectorTrack::CallEnded(std::string_view service, std::string_view action,
                               CallOutcome outcome, double seconds) {
  // Done before mu_ is taken: Registry::Expose holds the registry's lock while it asks for a
  // collector's, so waiting for the registry's lock with mu_ held could deadlock.
  registry_.ObserveCall(service, action, seconds);
  tools::MutexLock l(mu_);
  // Looked up by view; a string is built only when the service or action is new. A new action
  // starts with zero for each outcome.
  auto by_service = calls_.find(service);
  if (by_service == calls_.end())
    by_service = calls_.emplace(std::string(service), CallCounts()).first;
  auto it = by_service->second.find(action);
  if (it == by_service->second.end()) {
    it = by_service->second.emplace(std::string(action), std::array<uint64_t, kCallOutcomes>{})
             .first;
  }
  ++it->second[static_cast<size_t>(outcome)];
}

void CollectorTrack::SetCacheSizes(uint64_t enrichment_entries, uint64_t filter_entries) {
  enrichment_entries_.store(enrichment_entries, kRelaxed);
  filter_entries_.store(filter_entries, kRelaxed);
}

std::string CollectorTrack::NotReadyReason() const {
  tools::MutexLock l(mu_);
  // The checks follow the stages of a start, and the first one not passed gives the answer; an
  // empty string means ready. failed_ comes first because it applies whatever stage was reached.
  if (!failed_.empty()) return "collector " + label_ + " ended: " + failed_;
  if (metadata_rounds_.load() == 0)
    return "collector " + label_ + " has not finished its first metadata refresh";
  if (!pull_started_.load()) return "collector " + label_ + " is starting its pull tasks";
  size_t waiting = 0;
  const MetricTrack* first = nullptr;
  for (const MetricTrack& m : metrics_) {
    // Counts the metrics still waiting and keeps the first to name it: with two of five untried
    // the text says "2 of 5 metrics" and ends with that metric.
    if (m.Attempted()) continue;
    if (first == nullptr) first = &m;
    ++waiting;
  }
  // Also the way out for a collector without metrics, which is therefore ready once its pull has
  // started.
  if (first == nullptr) return "";
  return "collector " + label_ + ": " + std::to_string(waiting) + " of " +
         std::to_string(metrics_.size()) + " metrics have not had their first batch (" +
         first->ns() + ":" + first->metric() + ")";
}

void CollectorTrack::Expose(Exposition& out, int64_t now) const {
  const Labels c{{"collector", label_}};
  out.Add("obv_enrichment_cache_entries", Type::kGauge,
          "Series whose enrichment labels are cached, at the last metadata round.", c,
          static_cast<double>(enrichment_entries_.load(kRelaxed)));
  out.Add("obv_duplicate_filter_entries", Type::kGauge,
          "Series the duplicate filter remembers, at the last metadata round.", c,
          static_cast<double>(filter_entries_.load(kRelaxed)));
  for (size_t k = 0; k < kMetaKinds; ++k) {
    refresh_[k].Expose(out, With(c, {{"kind", std::string(NameOf(static_cast<MetaKind>(k)))}}));
  }
  // Keeps Metric and CallEnded from extending metrics_ and calls_ while they are walked.
  tools::MutexLock l(mu_);
  for (const MetricTrack& m : metrics_) m.Expose(out, c, now);
  for (const auto& [service, actions] : calls_) {
    for (const auto& [action, counts] : actions) {
      for (size_t o = 0; o < kCallOutcomes; ++o) {
        out.Add("obv_cloud_requests_total", Type::kCounter, "Cloud API calls, by outcome.",
                With(c, {{"service", service},
                         {"action", action},
                         {"outcome", std::string(NameOf(static_cast<CallOutcome>(o)))}}),
                static_cast<double>(counts[o]));
      }
    }
  }
}

nlohmann::json CollectorTrack::Status(int64_t now) const {
  nlohmann::json j = {{"collector", label_}, {"account", account_}, {"access_key_id", key_id_}};
  nlohmann::json kinds = nlohmann::json::object();
  for (size_t k = 0; k < kMetaKinds; ++k) {
    kinds[std::string(NameOf(static_cast<MetaKind>(k)))] = refresh_[k].Status();
  }
  j["metadata"] = std::move(kinds);
  // Asked before the lock below, because NotReadyReason takes mu_ itself.
  j["ready"] = NotReadyReason().empty();
  tools::MutexLock l(mu_);
  j["failed"] = failed_.empty() ? nlohmann::json(nullptr) : nlohmann::json(failed_);
  // Products in the order of their first metric, each with its metrics.
  nlohmann::json products = nlohmann::json::array();
  for (const MetricTrack& m : metrics_) {
    // Looks for the product among those already made, so metrics of namespaces A, B, A give two
    // products: A with two metrics, then B with one.
    auto it = std::find_if(products.begin(), products.end(),
                           [&](const nlohmann::json& p) { return p["namespace"] == m.ns(); });
    if (it == products.end()) {
      products.push_back({{"namespace", m.ns()}, {"metrics", nlohmann::json::array()}});
      it = products.end() - 1;
    }
    (*it)["metrics"].push_back(m.Status(now));
  }
  j["products"] = std::move(products);
  uint64_t calls = 0, throttled = 0, failed = 0;
  for (const auto& [service, actions] : calls_) {
    for (const auto& [action, counts] : actions) {
      // The total takes in all outcomes, while throttled calls are kept apart from failures: 7 ok,
      // 2 throttled and 1 server error give 10, 2 and 1.
      for (size_t o = 0; o < kCallOutcomes; ++o) calls += counts[o];
      throttled += counts[static_cast<size_t>(CallOutcome::kThrottled)];
      failed += counts[static_cast<size_t>(CallOutcome::kServerError)] +
                counts[static_cast<size_t>(CallOutcome::kClientError)] +
                counts[static_cast<size_t>(CallOutcome::kTransportError)];
    }
  }
  j["cloud_calls"] = {{"total", calls}, {"throttled", throttled}, {"failed", failed}};
  return j;
}

// ---- ReceiverTrack

void ReceiverTrack::Posted(Post outcome, double seconds, std::string_view error, int64_t now) {
  durations_.Observe(seconds);
  switch (outcome) {
    case Post::kOk: {
      ok_.fetch_add(1, kRelaxed);
      tools::MutexLock l(mu_);
      last_ok_ = now;
      // Leaves before the error part below: a success sets last_ok_ and lets the last error stand,
      // so the two times show which came later.
      return;
    }
    case Post::kRetried:
      retried_.fetch_add(1, kRelaxed);
      break;
    case Post::kRefused:
      refused_.fetch_add(1, kRelaxed);
      break;
  }
  tools::MutexLock l(mu_);
  error_ = {Short(error), now};
}

void ReceiverTrack::Delivered(uint64_t samples, uint64_t bytes) {
  samples_.fetch_add(samples, kRelaxed);
  bytes_.fetch_add(bytes, kRelaxed);
}

void ReceiverTrack::Waiting(int64_t since) {
  tools::MutexLock l(mu_);
  // since is in milliseconds and is the only key to the entry: Done must be given the same value
  // to take it out.
  waiting_.insert(since);
}

void ReceiverTrack::Done(int64_t since) {
  tools::MutexLock l(mu_);
  // Erasing through the iterator takes out one entry, where erasing by value would remove all
  // equal ones. A value that is not there is ignored.
  if (auto it = waiting_.find(since); it != waiting_.end()) waiting_.erase(it);
}

void ReceiverTrack::Expose(Exposition& out, int64_t now_ms) const {
  const std::pair<const char*, const std::atomic<uint64_t>*> requests[] = {
      {"ok", &ok_}, {"retried", &retried_}, {"refused", &refused_}};
  for (const auto& [outcome, counter] : requests) {
    out.Add("obv_remote_write_requests_total", Type::kCounter,
            "Remote-write posts: taken (ok), failed and retried (retried), refused for good "
            "(refused).",
            {{"outcome", outcome}}, static_cast<double>(counter->load(kRelaxed)));
  }
  out.Add("obv_remote_write_samples_total", Type::kCounter, "Samples the receiver took.", {},
          static_cast<double>(samples_.load(kRelaxed)));
  out.Add("obv_remote_write_bytes_total", Type::kCounter,
          "Compressed request bytes the receiver took.", {},
          static_cast<double>(bytes_.load(kRelaxed)));
  out.AddHistogram("obv_remote_write_request_duration_seconds",
                   "Duration of one remote-write post.", {}, durations_);
  tools::MutexLock l(mu_);
  out.Add("obv_remote_write_waiting_batches", Type::kGauge,
          "Batches held back while the receiver does not take them.", {},
          static_cast<double>(waiting_.size()));
  // The first entry of waiting_ is the oldest: held since 10000 ms, it gives 2.5 seconds at 12500
  // ms.
  out.Add("obv_remote_write_oldest_waiting_seconds", Type::kGauge,
          "How long the oldest held-back batch has waited (0: none).", {},
          waiting_.empty() ? 0.0 : static_cast<double>(now_ms - *waiting_.begin()) / 1000.0);
}

nlohmann::json ReceiverTrack::Status(int64_t now_ms) const {
  tools::MutexLock l(mu_);
  // Healthy means only that no batch is held back; an earlier error does not count against it.
  // retrying_since cuts the milliseconds to whole seconds.
  nlohmann::json j = {
      {"healthy", waiting_.empty()},
      {"waiting_batches", waiting_.size()},
      {"retrying_since",
       waiting_.empty() ? nlohmann::json(nullptr) : nlohmann::json(*waiting_.begin() / 1000)},
      {"last_ok", TimeOrNull(last_ok_)},
      {"last_error", ErrorJson(error_)},
      {"requests",
       {{"ok", ok_.load(kRelaxed)},
        {"retried", retried_.load(kRelaxed)},
        {"refused", refused_.load(kRelaxed)}}},
      {"samples", samples_.load(kRelaxed)}};
  (void)now_ms;
  return j;
}

// ---- Registry

CollectorTrack& Registry::AddCollector(const std::string& account, const std::string& key_id) {
  tools::MutexLock l(mu_);
  const std::string& id = account.empty() ? key_id : account;
  std::string label = id;
  // Labels must differ, or two collectors would write the same series. Three collectors of account
  // a become a, a-2 and a-3. Each new label is tested again, so an account that is itself called
  // a-2 causes no clash.
  for (int n = 2;; ++n) {
    bool taken = false;
    for (const CollectorTrack& c : collectors_) taken = taken || c.label() == label;
    if (!taken) break;
    label = id + "-" + std::to_string(n);
  }
  return collectors_.emplace_back(*this, label, account, key_id);
}

void Registry::ObserveCall(std::string_view service, std::string_view action, double seconds) {
  Histogram* h = nullptr;
  {
    tools::MutexLock l(mu_);
    auto by_service = call_durations_.find(service);
    if (by_service == call_durations_.end())
      by_service = call_durations_.emplace(std::string(service), Durations()).first;
    auto it = by_service->second.find(action);
    if (it == by_service->second.end())
      it = by_service->second.emplace(std::string(action), std::make_unique<Histogram>()).first;
    // The histogram sits behind a unique_ptr, so its address holds while the maps grow. The
    // pointer can therefore be used after the lock is gone, and Observe needs no lock.
    h = it->second.get();
  }
  h->Observe(seconds);
}

Exposition Registry::Expose() const {
  Exposition out;
  const auto now = clock_.Now();
  const int64_t now_s = tools::UnixSeconds(now);
  const int64_t now_ms = tools::UnixMillis(now);
  AddProcessMetrics(out);
  out.Add("obv_build_info", Type::kGauge, "The exporter's version and source revision.",
          {{"version", version_}, {"revision", revision_}}, 1);
  // Readiness is worked out before the lock below, since NotReadyReason takes mu_ too.
  out.Add("obv_ready", Type::kGauge,
          "1 when every collector has refreshed its metadata once and every metric has had its "
          "first batch.",
          {}, NotReadyReason().empty() ? 1 : 0);
  receiver_.Expose(out, now_ms);
  // Held to the end, so no collector or histogram is added during the walk. Each collector takes
  // its own lock inside this one.
  tools::MutexLock l(mu_);
  out.Add("obv_shard_info", Type::kGauge,
          "This replica's shard index and the number of shards the credentials are split into.",
          {{"index", std::to_string(shard_index_)}, {"count", std::to_string(shard_count_)}}, 1);
  for (const CollectorTrack& c : collectors_) c.Expose(out, now_s);
  for (const auto& [service, actions] : call_durations_) {
    for (const auto& [action, h] : actions) {
      out.AddHistogram("obv_cloud_request_duration_seconds", "Duration of one cloud API call.",
                       {{"service", service}, {"action", action}}, *h);
    }
  }
  return out;
}

void Registry::SetShard(int64_t index, int64_t count, bool idle) {
  // All three change under one lock, so a reader cannot see the index of one split with the count
  // of another.
  tools::MutexLock l(mu_);
  shard_index_ = index;
  shard_count_ = count;
  idle_ = idle;
}

std::string Registry::NotReadyReason() const {
  tools::MutexLock l(mu_);
  // Without collectors the answer depends on idle_: an idle shard has nothing to wait for and is
  // ready, while any other is not.
  if (collectors_.empty()) return idle_ ? "" : "no collector started";
  for (const CollectorTrack& c : collectors_) {
    // The first collector that is not ready answers for the whole registry; those behind it are
    // not asked.
    if (std::string why = c.NotReadyReason(); !why.empty()) return why;
  }
  return "";
}

nlohmann::json Registry::Status() const {
  const auto now = clock_.Now();
  const int64_t now_s = tools::UnixSeconds(now);
  const int64_t now_ms = tools::UnixMillis(now);
  // Worked out before the collectors' own ready flags, so the two may differ for a moment while a
  // collector starts.
  const std::string not_ready = NotReadyReason();
  nlohmann::json j = {{"version", version_},
                      {"revision", revision_},
                      {"now", now_s},
                      {"ready", not_ready.empty()},
                      {"not_ready_reason", not_ready},
                      {"receiver", receiver_.Status(now_ms)}};
  nlohmann::json collectors = nlohmann::json::array();
  {
    tools::MutexLock l(mu_);
    j["shard"] = {{"index", shard_index_}, {"count", shard_count_}, {"idle", idle_}};
    for (const CollectorTrack& c : collectors_) collectors.push_back(c.Status(now_s));
  }
  j["collectors"] = std::move(collectors);
  return j;
}

}  // namespace obv::selfmon
