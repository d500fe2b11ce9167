// The process's one registry of self-metrics: per collector its cloud calls, its pull tasks
// (one track per metric) and its metadata refreshes; the receiver's writes; and what /metrics,
// /status and /ready answer from them. Figures are counted per call and per batch, never per
// point; no label grows with the number of instances.
// Thread-safe: tracks are written by their tasks while scrapes read them. Tracks and the
// registry are created at start and live until the process ends (references stay valid).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/global_vars/clock.h"
#include "utils/selfmon/exposition.h"
#include "utils/tools/mutex.h"

namespace obv::selfmon {

// How one cloud API call ended.
enum class CallOutcome { kOk, kThrottled, kServerError, kClientError, kTransportError };
inline constexpr size_t kCallOutcomes = 5;
std::string_view NameOf(CallOutcome o);

// Why a pull task gave its cursor up and opens a new one.
enum class Reopen { kOutdated, kWindowChanged, kUnreadable, kUndecodable, kRefused, kEnded };
inline constexpr size_t kReopens = 6;
std::string_view NameOf(Reopen r);

// The kinds of metadata a collector refreshes.
enum class MetaKind {
  kMetricMeta,
  kHosts,
  kResourceGroups,
  kTags,
  kDescriptions,
  kSiteTasks,
  kDetectTasks
};
inline constexpr size_t kMetaKinds = 7;
std::string_view NameOf(MetaKind k);

// A last error and when it came (Unix seconds; 0: none yet).
struct LastError {
  std::string text;
  int64_t at = 0;
};

// The figures of one pull task.
class MetricTrack {
 public:
  MetricTrack(std::string ns, std::string metric, int64_t period_seconds)
      : ns_(std::move(ns)), metric_(std::move(metric)), period_(period_seconds) {}

  // A batch went to the receiver and was taken: points delivered, left out as duplicates or for
  // a name the receiver cannot take, and the time of its newest delivered point (Unix seconds,
  // 0: none).
  void BatchDelivered(uint64_t delivered, uint64_t duplicates, uint64_t invalid_names,
                      int64_t newest_point, int64_t now);
  // The batch was not delivered for good (the receiver refused it, or none of its series had a
  // name it can take): its points are lost to the receiver.
  void BatchRefused(uint64_t points, uint64_t duplicates, uint64_t invalid_names,
                    std::string_view error, int64_t now);
  // A pass ended without a batch (no cursor, every export failed).
  void PassFailed(std::string_view error, int64_t now);
  void Reopened(Reopen why) { reopened_[static_cast<size_t>(why)].fetch_add(1, kRelaxed); }

  const std::string& ns() const { return ns_; }
  const std::string& metric() const { return metric_; }
  int64_t period() const { return period_; }
  bool Attempted() const { return last_attempt_.load(kRelaxed) != 0; }
  void Expose(Exposition& out, const Labels& collector, int64_t now) const;
  nlohmann::json Status(int64_t now) const;

 private:
  static constexpr auto kRelaxed = std::memory_order_relaxed;
  void Attempt(int64_t now) { last_attempt_.store(now, kRelaxed); }

  const std::string ns_, metric_;
  const int64_t period_;
  std::atomic<uint64_t> points_{0}, duplicates_{0}, invalid_{0}, refused_{0}, batches_{0};
  std::atomic<int64_t> newest_point_{0}, last_batch_{0}, last_attempt_{0};
  std::array<std::atomic<uint64_t>, kReopens> reopened_{};
  mutable tools::Mutex mu_;
  LastError error_ ABSL_GUARDED_BY(mu_);
};

// The refreshes of one kind of metadata. A refresh round of the metadata loop starts every
// refresher; the kind counts as refreshed in a round in which its refreshers called the cloud
// (a kind that is not due makes no call), failed when some call failed other than by throttling
// (throttled calls are tried again by the refreshers).
class RefreshTrack {
 public:
  void CallEnded(CallOutcome outcome, std::string_view error, int64_t now);
  // The round ended after `seconds`; items: what the stores now hold of this kind.
  void RoundEnded(double seconds, uint64_t items, int64_t now);

  bool Refreshed() const { return last_refresh_.load(std::memory_order_relaxed) != 0; }
  void Expose(Exposition& out, const Labels& labels) const;
  nlohmann::json Status() const;

 private:
  std::atomic<uint64_t> round_calls_{0}, round_failures_{0};
  std::atomic<uint64_t> ok_{0}, failed_{0}, items_{0};
  std::atomic<int64_t> last_success_{0}, last_refresh_{0};
  std::atomic<double> duration_{0};
  mutable tools::Mutex mu_;
  LastError error_ ABSL_GUARDED_BY(mu_);
  LastError round_error_ ABSL_GUARDED_BY(mu_);
};

class Registry;

// One collector (one credential).
class CollectorTrack {
 public:
  CollectorTrack(Registry& registry, std::string label, std::string account, std::string key_id)
      : registry_(registry),
        label_(std::move(label)),
        account_(std::move(account)),
        key_id_(std::move(key_id)) {}

  const std::string& label() const { return label_; }
  // The track of a pull task (the same one for the same namespace and metric).
  MetricTrack& Metric(const std::string& ns, const std::string& metric, int64_t period);
  // Every pull task has its track.
  void PullTasksStarted() { pull_started_.store(true); }
  RefreshTrack& Refresh(MetaKind kind) { return refresh_[static_cast<size_t>(kind)]; }
  // After every metadata round (the first one makes the collector ready for metadata).
  void MetadataRoundEnded() { metadata_rounds_.fetch_add(1); }
  // The collector ended before it could run (its reason is shown).
  void Failed(std::string_view why);
  // A cloud call of service and action (the first label of its host; its action or path).
  void CallEnded(std::string_view service, std::string_view action, CallOutcome outcome,
                 double seconds);
  void SetCacheSizes(uint64_t enrichment_entries, uint64_t filter_entries);

  // Empty when ready, else why not.
  std::string NotReadyReason() const;
  void Expose(Exposition& out, int64_t now) const;
  nlohmann::json Status(int64_t now) const;

 private:
  Registry& registry_;
  const std::string label_, account_, key_id_;
  std::atomic<bool> pull_started_{false};
  std::atomic<uint64_t> metadata_rounds_{0};
  std::atomic<uint64_t> enrichment_entries_{0}, filter_entries_{0};
  std::array<RefreshTrack, kMetaKinds> refresh_;
  mutable tools::Mutex mu_;
  std::deque<MetricTrack> metrics_ ABSL_GUARDED_BY(mu_);
  std::string failed_ ABSL_GUARDED_BY(mu_);
  // service -> action -> calls by outcome
  using CallCounts = std::map<std::string, std::array<uint64_t, kCallOutcomes>, std::less<>>;
  std::map<std::string, CallCounts, std::less<>> calls_ ABSL_GUARDED_BY(mu_);
};

// The receiver: every remote write of every collector and of the self-metrics push.
class ReceiverTrack {
 public:
  enum class Post { kOk, kRetried, kRefused };
  // One post answered (or failed) after `seconds`.
  void Posted(Post outcome, double seconds, std::string_view error, int64_t now);
  // A request was taken: its samples and compressed bytes.
  void Delivered(uint64_t samples, uint64_t bytes);
  // A batch waits for the receiver since `since` (Unix milliseconds) until Done is called with
  // the same value.
  void Waiting(int64_t since);
  void Done(int64_t since);

  void Expose(Exposition& out, int64_t now_ms) const;
  nlohmann::json Status(int64_t now_ms) const;

 private:
  std::atomic<uint64_t> ok_{0}, retried_{0}, refused_{0}, samples_{0}, bytes_{0};
  Histogram durations_;
  mutable tools::Mutex mu_;
  std::multiset<int64_t> waiting_ ABSL_GUARDED_BY(mu_);
  LastError error_ ABSL_GUARDED_BY(mu_);
  int64_t last_ok_ ABSL_GUARDED_BY(mu_) = 0;
};

class Registry {
 public:
  // version and revision: of the build (obv_build_info).
  Registry(std::string version, std::string revision, Clock& clock = RealClock())
      : version_(std::move(version)), revision_(std::move(revision)), clock_(clock) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A collector's track, labelled with its account id (its access key id when it has none;
  // with "-2", "-3", ... when two credentials share one).
  CollectorTrack& AddCollector(const std::string& account, const std::string& key_id);
  ReceiverTrack& receiver() { return receiver_; }
  Clock& clock() const { return clock_; }
  // This process's replica (obv_shard_info); idle: its share holds no credential, so it runs no
  // collector and is ready as it is.
  void SetShard(int64_t index, int64_t count, bool idle);

  // Every figure, process metrics included.
  Exposition Expose() const;
  // Empty when every collector has finished its first metadata refresh and every metric has
  // had its first batch attempted; else the first reason found.
  std::string NotReadyReason() const;
  // What /status shows, as JSON.
  nlohmann::json Status() const;

  // Cloud call durations by service and action (no collector label).
  void ObserveCall(std::string_view service, std::string_view action, double seconds);

 private:
  const std::string version_, revision_;
  Clock& clock_;
  ReceiverTrack receiver_;
  mutable tools::Mutex mu_;
  std::deque<CollectorTrack> collectors_ ABSL_GUARDED_BY(mu_);
  int64_t shard_index_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t shard_count_ ABSL_GUARDED_BY(mu_) = 1;
  bool idle_ ABSL_GUARDED_BY(mu_) = false;
  // service -> action -> durations
  using Durations = std::map<std::string, std::unique_ptr<Histogram>, std::less<>>;
  std::map<std::string, Durations, std::less<>> call_durations_ ABSL_GUARDED_BY(mu_);
};

}  // namespace obv::selfmon
