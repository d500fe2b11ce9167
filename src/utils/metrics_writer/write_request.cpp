#include "utils/metrics_writer/write_request.h"

#include <google/protobuf/io/coded_stream.h>
#include <snappy.h>

#include <array>
#include <cstring>
#include <limits>

#include "utils/metrics_writer/utf8.h"

namespace obv::metrics_writer {
namespace {

using google::protobuf::io::CodedOutputStream;
using Bytes = uint8_t;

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

// Byte classes of names: bit 1 may start a label name, bit 2 may follow.
constexpr std::array<uint8_t, 256> kNameBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    t[c] = static_cast<uint8_t>((letter ? 1 : 0) | (letter || digit ? 2 : 0));
  }
  return t;
}();

inline bool NameStart(char c) { return kNameBytes[static_cast<unsigned char>(c)] & 1; }
inline bool NameByte(char c) { return kNameBytes[static_cast<unsigned char>(c)] & 2; }

size_t VarintSize(uint32_t v) { return CodedOutputStream::VarintSize32(v); }

// Size of a length-delimited field with a payload of n bytes (one-byte tag).
size_t FieldSize(size_t n) { return 1 + VarintSize(static_cast<uint32_t>(n)) + n; }

size_t LabelSize(const Label& l) { return FieldSize(l.name.size()) + FieldSize(l.value.size()); }

size_t SampleSize(int64_t ts) {
  return 1 + 8 + 1 + CodedOutputStream::VarintSize64(static_cast<uint64_t>(ts));
}

// Label texts are short: copy them inline with overlapping word moves instead of a call.
inline void CopyText(Bytes* dst, const char* src, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<Bytes>(src[i]);
  } else {
    std::memcpy(dst, src, n);
  }
}

Bytes* WriteBytesField(uint32_t tag, std::string_view s, Bytes* p) {
  p = CodedOutputStream::WriteTagToArray(tag, p);
  p = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(s.size()), p);
  CopyText(p, s.data(), s.size());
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

void WriteRequestEncoder::Reset() {
  stats_ = EncodeStats{};
  len_ = 0;
  repaired_ = StringArena();
}

uint8_t* WriteRequestEncoder::Room(size_t n) {
  if (len_ + n > cap_) {
    const size_t cap = std::max(len_ + n, cap_ * 2);
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (len_ > 0) std::memcpy(grown.get(), buf_.get(), len_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  return reinterpret_cast<Bytes*>(buf_.get() + len_);
}

void WriteRequestEncoder::Add(const MetricPoint& p) {
  if (!ValidMetricName(p.Metric)) {
    if (stats_.bad_names++ == 0) stats_.first_bad_name = p.Metric;
    return;
  }
  // Pass 1, while the series' texts are hot: choose its labels and size its message.
  labels_.clear();
  size_t size = 0;
  const auto add = [&](std::string_view name, std::string_view value) {
    if (!ValidUtf8(value)) {
      ++stats_.repaired_values;
      value = repaired_.Save(RepairUtf8(value));
    }
    const Label l{name, value};
    const auto lsize = static_cast<uint32_t>(LabelSize(l));
    labels_.push_back({l, lsize});
    size += FieldSize(lsize);
  };
  bool name_done = false;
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
  const int64_t timestamp_ms = SecondsToMillis(p.Time);
  const size_t sample_size = SampleSize(timestamp_ms);
  size += FieldSize(sample_size);

  // Pass 2: write the TimeSeries entry of the WriteRequest.
  Bytes* const start = Room(FieldSize(size));
  Bytes* out = CodedOutputStream::WriteTagToArray(kWriteRequestTimeseries, start);
  out = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), out);
  for (const Chosen& c : labels_) {
    out = CodedOutputStream::WriteTagToArray(kTimeSeriesLabels, out);
    out = CodedOutputStream::WriteVarint32ToArray(c.size, out);
    out = WriteBytesField(kLabelName, c.label.name, out);
    out = WriteBytesField(kLabelValue, c.label.value, out);
  }
  out = CodedOutputStream::WriteTagToArray(kTimeSeriesSamples, out);
  out = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(sample_size), out);
  out = CodedOutputStream::WriteTagToArray(kSampleValue, out);
  uint64_t bits;
  std::memcpy(&bits, &p.Value, sizeof bits);
  out = CodedOutputStream::WriteLittleEndian64ToArray(bits, out);
  out = CodedOutputStream::WriteTagToArray(kSampleTimestamp, out);
  out = CodedOutputStream::WriteVarint64ToArray(static_cast<uint64_t>(timestamp_ms), out);
  len_ += static_cast<size_t>(out - start);
  ++stats_.series;
}

EncodeStats WriteRequestEncoder::Encode(std::span<const MetricPoint> points) {
  Reset();
  for (const MetricPoint& p : points) Add(p);
  return stats_;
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
