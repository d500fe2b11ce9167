// Encoding of a remote-write request: MetricPoints in, the snappy-compressed protobuf
// WriteRequest out. Writes the protobuf bytes straight into one reused buffer, each series in
// one pass, and follows the remote-write 1.0 wire contract: per series "__name__" plus the
// labels with a valid name and a non-empty value, unique and sorted by name in byte order,
// values repaired to valid UTF-8; series whose name breaks the name rule are left out.
// An encoder is used by one task at a time; keep one per task to reuse its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/metrics_writer/series.h"

namespace obv::metrics_writer {

// "^[a-zA-Z_:][a-zA-Z0-9_:]*$"
bool ValidMetricName(std::string_view name);
// "^[a-zA-Z_][a-zA-Z0-9_]*$"
bool ValidLabelName(std::string_view name);

// Labels made once and merged into many label sets (e.g. what a cached item adds to every
// series of its resource): a copy of a sorted run with unique names, with each label that
// remote write sends already in its wire form (Label::wire), all in one block. Immutable; safe
// to share.
class LabelRun {
 public:
  LabelRun() = default;
  explicit LabelRun(std::span<const Label> sorted);

  std::span<const Label> labels() const { return {first_, size_}; }

 private:
  std::unique_ptr<char[]> block_;
  const Label* first_ = nullptr;
  size_t size_ = 0;
};

struct EncodeStats {
  size_t series = 0;           // series encoded
  size_t bad_names = 0;        // series left out: name breaks the rule
  std::string first_bad_name;  // the first of them
  size_t repaired_values = 0;  // label values whose invalid UTF-8 was replaced
};

class WriteRequestEncoder {
 public:
  // Starts a new request; the buffers are kept.
  void Reset();
  // Appends the series of p (each series is encoded at once, while its texts are in cache).
  void Add(const MetricPoint& p);
  // Reset, then Add every point.
  EncodeStats Encode(std::span<const MetricPoint> points);

  const EncodeStats& stats() const { return stats_; }
  std::string_view raw() const { return {buf_.get(), len_}; }
  // Replaces body by the snappy block compression of raw().
  void Compress(std::string& body) const;

 private:
  uint8_t* Room(size_t n);

  std::string valid_name_;  // the last series name that passed the name rule
  EncodeStats stats_;
  StringArena repaired_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

}  // namespace obv::metrics_writer
