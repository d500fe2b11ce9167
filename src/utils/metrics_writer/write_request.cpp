#include "utils/metrics_writer/write_request.h"

#include <google/protobuf/io/coded_stream.h>
#include <snappy.h>

#include <cstring>
#include <limits>

#include "utils/metrics_writer/utf8.h"

namespace obv::metrics_writer {
namespace {

using google::protobuf::io::CodedOutputStream;
using Bytes = google::protobuf::uint8;

// Field tags: (field number << 3) | wire type.
constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t Tag(uint32_t field, uint32_t wire) { return (field << 3) | wire; }
constexpr uint32_t kWriteRequestTimeseries = Tag(1, kLengthDelimited);
constexpr uint32_t kTimeSeriesLabels = Tag(1, kLengthDelimited);
constexpr uint32_t kTimeSeriesSamples = Tag(2, kLengthDelimited);
constexpr uint32_t kLabelName = Tag(1, kLengthDelimited);
constexpr uint32_t kLabelValue = Tag(2, kLengthDelimited);
constexpr uint32_t kSampleValue = Tag(1, 1);      // fixed 64-bit
constexpr uint32_t kSampleTimestamp = Tag(2, 0);  // varint
constexpr std::string_view kNameLabel = "__name__";

bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameByte(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

size_t VarintSize(uint32_t v) { return CodedOutputStream::VarintSize32(v); }

// Size of a length-delimited field with a payload of n bytes (one-byte tag).
size_t FieldSize(size_t n) { return 1 + VarintSize(static_cast<uint32_t>(n)) + n; }

size_t LabelSize(const Label& l) { return FieldSize(l.name.size()) + FieldSize(l.value.size()); }

size_t SampleSize(int64_t ts) {
  return 1 + 8 + 1 + CodedOutputStream::VarintSize64(static_cast<uint64_t>(ts));
}

Bytes* WriteBytesField(uint32_t tag, std::string_view s, Bytes* p) {
  p = CodedOutputStream::WriteTagToArray(tag, p);
  p = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(s.size()), p);
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

int64_t SecondsToMillis(int64_t s) {
  int64_t ms;
  if (__builtin_mul_overflow(s, int64_t{1000}, &ms)) {
    return s < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ms;
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !(NameStart(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!NameByte(c) && c != ':') return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || !NameStart(name[0])) return false;
  for (char c : name) {
    if (!NameByte(c)) return false;
  }
  return true;
}

char* WriteRequestEncoder::Reserve(size_t n) {
  if (n > cap_) {
    cap_ = std::max(n, cap_ * 2);
    buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  }
  return buf_.get();
}

EncodeStats WriteRequestEncoder::Encode(std::span<const MetricPoint> points) {
  EncodeStats stats;
  labels_.clear();
  series_.clear();
  series_.reserve(points.size());
  repaired_ = StringArena();

  // Pass 1: choose each series' labels and size every message.
  size_t total = 0;
  for (const MetricPoint& p : points) {
    if (!ValidMetricName(p.Metric)) {
      if (stats.bad_names++ == 0) stats.first_bad_name = p.Metric;
      continue;
    }
    Series s;
    s.first_label = static_cast<uint32_t>(labels_.size());
    size_t size = 0;
    bool name_done = false;
    const auto add = [&](std::string_view name, std::string_view value) {
      if (!ValidUtf8(value)) {
        ++stats.repaired_values;
        value = repaired_.Save(RepairUtf8(value));
      }
      labels_.push_back({name, value});
      size += FieldSize(LabelSize(labels_.back()));
    };
    for (const Label& l : p.TagsMap) {
      if (!name_done && kNameLabel <= l.name) {
        add(kNameLabel, p.Metric);
        name_done = true;
        if (l.name == kNameLabel) continue;  // the series name wins
      }
      if (l.value.empty() || !ValidLabelName(l.name)) continue;
      add(l.name, l.value);
    }
    if (!name_done) add(kNameLabel, p.Metric);
    s.label_count = static_cast<uint32_t>(labels_.size()) - s.first_label;
    s.timestamp_ms = SecondsToMillis(p.Time);
    s.value = p.Value;
    size += FieldSize(SampleSize(s.timestamp_ms));
    s.size = static_cast<uint32_t>(size);
    total += FieldSize(size);
    series_.push_back(s);
  }
  stats.series = series_.size();

  // Pass 2: write the bytes.
  Bytes* p = reinterpret_cast<Bytes*>(Reserve(total));
  for (const Series& s : series_) {
    p = CodedOutputStream::WriteTagToArray(kWriteRequestTimeseries, p);
    p = CodedOutputStream::WriteVarint32ToArray(s.size, p);
    for (uint32_t i = s.first_label; i < s.first_label + s.label_count; ++i) {
      const Label& l = labels_[i];
      p = CodedOutputStream::WriteTagToArray(kTimeSeriesLabels, p);
      p = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(LabelSize(l)), p);
      p = WriteBytesField(kLabelName, l.name, p);
      p = WriteBytesField(kLabelValue, l.value, p);
    }
    p = CodedOutputStream::WriteTagToArray(kTimeSeriesSamples, p);
    p = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(SampleSize(s.timestamp_ms)),
                                                p);
    p = CodedOutputStream::WriteTagToArray(kSampleValue, p);
    uint64_t bits;
    std::memcpy(&bits, &s.value, sizeof bits);
    p = CodedOutputStream::WriteLittleEndian64ToArray(bits, p);
    p = CodedOutputStream::WriteTagToArray(kSampleTimestamp, p);
    p = CodedOutputStream::WriteVarint64ToArray(static_cast<uint64_t>(s.timestamp_ms), p);
  }
  len_ = total;
  return stats;
}

void WriteRequestEncoder::Compress(std::string& body) const {
  const size_t max = snappy::MaxCompressedLength(len_);
  body.resize_and_overwrite(max, [&](char* out, size_t) {
    size_t n = 0;
    snappy::RawCompress(buf_.get(), len_, out, &n);
    return n;
  });
}

}  // namespace obv::metrics_writer
