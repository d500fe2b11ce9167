// The exporter's own metrics as families of samples, and their Prometheus text form (0.0.4).
// An Exposition is built for one scrape or push by one task; a Histogram is shared: Observe may
// be called from any task while another reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obv::selfmon {

using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { kCounter, kGauge, kHistogram };

// Upper bounds, in seconds, of the request-duration histograms.
inline constexpr double kLatencyBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,    2.5,   5,    10,  30};

// A histogram with fixed upper bounds; lock-free.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds = kLatencyBuckets);
  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
  std::atomic<uint64_t> count_{0};
};

struct Sample {
  std::string name;  // the family's name, or with _bucket/_sum/_count for a histogram
  Labels labels;
  double value = 0;
};

struct Family {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::vector<Sample> samples;
};

class Exposition {
 public:
  // One sample of family name (created on first use with its type and help).
  void Add(std::string_view name, Type type, std::string_view help, Labels labels, double value);
  void AddHistogram(std::string_view name, std::string_view help, const Labels& labels,
                    const Histogram& h);

  // Families by name.
  const std::map<std::string, Family, std::less<>>& families() const { return families_; }
  // The text exposition format: per family HELP and TYPE, then its samples.
  std::string Text() const;

 private:
  Family& FamilyOf(std::string_view name, Type type, std::string_view help);
  std::map<std::string, Family, std::less<>> families_;
};

// A sample value as the text format writes it ("+Inf", "NaN", shortest round-trip decimal).
std::string FormatValue(double v);

}  // namespace obv::selfmon
