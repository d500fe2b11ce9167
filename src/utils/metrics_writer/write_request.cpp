#include "utils/metrics_writer/write_request.h"

#include <google/protobuf/io/coded_stream.h>
#include <snappy.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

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

// A block of prepared fields stays readable this far past each field's end, and the output
// keeps this much room past a series: a field is copied in whole 16-byte steps.
constexpr size_t kWireSlack = 48;

Bytes* CopyWire(const char* src, size_t n, Bytes* dst) {
  std::memcpy(dst, src, 48);
  for (size_t i = 48; i < n; i += 16) std::memcpy(dst + i, src + i, 16);
  return dst + n;
}

// What the encoder sends as it is: a non-empty value of valid UTF-8 under a valid name.
bool SentAsIs(const Label& l) {
  return !l.value.empty() && ValidLabelName(l.name) && ValidUtf8(l.value);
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

// The labels of a run live in its block and are never destroyed one by one.
static_assert(std::is_trivially_copyable_v<Label> && std::is_trivially_destructible_v<Label>);

LabelRun::LabelRun(std::span<const Label> sorted) : size_(sorted.size()) {
  if (sorted.empty()) return;
  size_t bytes = sorted.size() * sizeof(Label) + kWireSlack;
  for (const Label& l : sorted) {
    bytes += SentAsIs(l) ? FieldSize(LabelSize(l)) : l.name.size() + l.value.size();
  }
  block_ = std::make_unique<char[]>(bytes);
  auto* labels = reinterpret_cast<Label*>(block_.get());
  char* text = block_.get() + sorted.size() * sizeof(Label);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Label& l = sorted[i];
    Label* out = new (&labels[i]) Label{};
    if (SentAsIs(l)) {
      // Written as Add writes it; name and value are read back from the field.
      out->wire = text;
      auto* p = reinterpret_cast<Bytes*>(text);
      p = CodedOutputStream::WriteTagToArray(kTimeSeriesLabels, p);
      p = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(LabelSize(l)), p);
      p = WriteBytesField(kLabelName, l.name, p);
      out->name = {reinterpret_cast<const char*>(p) - l.name.size(), l.name.size()};
      p = WriteBytesField(kLabelValue, l.value, p);
      out->value = {reinterpret_cast<const char*>(p) - l.value.size(), l.value.size()};
      text = reinterpret_cast<char*>(p);
    } else {
      // Left to the encoder's checks: copied as it is.
      for (auto [from, to] : {std::pair{l.name, &out->name}, std::pair{l.value, &out->value}}) {
        if (!from.empty()) std::memcpy(text, from.data(), from.size());
        *to = {text, from.size()};
        text += from.size();
      }
    }
  }
  first_ = labels;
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

namespace {

// One TimeSeries.labels field.
Bytes* WriteLabel(std::string_view name, std::string_view value, Bytes* out) {
  out = CodedOutputStream::WriteTagToArray(kTimeSeriesLabels, out);
  out = CodedOutputStream::WriteVarint32ToArray(
      static_cast<uint32_t>(FieldSize(name.size()) + FieldSize(value.size())), out);
  out = WriteBytesField(kLabelName, name, out);
  return WriteBytesField(kLabelValue, value, out);
}

}  // namespace

void WriteRequestEncoder::Add(const MetricPoint& p) {
  // The series of a batch mostly share one name: check it once.
  if (valid_name_.empty() || p.Metric != valid_name_) {
    if (!ValidMetricName(p.Metric)) {
      if (stats_.bad_names++ == 0) stats_.first_bad_name = p.Metric;
      return;
    }
    valid_name_ = p.Metric;
  }
  // Room for the series at its largest (every value repaired, the largest varints), so that
  // it is written in one pass.
  const std::span<const Label> own = p.TagsMap.labels();
  const std::span<const Label> run = p.Run;
  size_t bound = 64 + kNameLabel.size() + p.Metric.size() + kWireSlack;
  for (const Label& l : own) bound += l.name.size() + 3 * l.value.size() + 16;
  for (const Label& l : run) bound += l.name.size() + 3 * l.value.size() + 16;
  Bytes* const start = Room(bound);
  // The entry's length comes first: room for its varint at the bound's size; moved back in the
  // rare case that the series came out shorter by a varint byte.
  const size_t reserved = VarintSize(static_cast<uint32_t>(bound));
  Bytes* const body = start + 1 + reserved;
  Bytes* out = body;
  bool name_done = false;
  const auto write = [&](const Label& l) {
    if (!name_done && kNameLabel <= l.name) {
      // The series name passed the name rule: ASCII.
      out = WriteLabel(kNameLabel, p.Metric, out);
      name_done = true;
      if (l.name == kNameLabel) return;  // the series name wins
    }
    if (l.value.empty()) return;
    if (l.wire != nullptr) {
      // Prepared in wire form: the field ends where its value ends.
      out = CopyWire(l.wire, static_cast<size_t>(l.value.data() + l.value.size() - l.wire), out);
      return;
    }
    if (!ValidLabelName(l.name)) return;
    std::string_view value = l.value;
    if (!ValidUtf8(value)) {
      ++stats_.repaired_values;
      value = repaired_.Save(RepairUtf8(value));
    }
    out = WriteLabel(l.name, value, out);
  };
  // Labels run[from, to): those in wire form that lie one behind the other in the run's block
  // are copied at once (after the series name).
  const auto write_run = [&](size_t from, size_t to) {
    while (from < to) {
      const Label& l = run[from++];
      if (!name_done || l.wire == nullptr || l.value.empty()) {
        write(l);
        continue;
      }
      const char* end = l.value.data() + l.value.size();
      while (from < to && run[from].wire == end) {
        end = run[from].value.data() + run[from].value.size();
        ++from;
      }
      out = CopyWire(l.wire, static_cast<size_t>(end - l.wire), out);
    }
  };
  // TagsMap and Run merged by name (Run wins a name both have): the run's labels up to each
  // label of TagsMap are found by binary search and written as one stretch.
  size_t j = 0;
  for (const Label& l : own) {
    const auto at = std::lower_bound(
        run.begin() + static_cast<std::ptrdiff_t>(j), run.end(), l.name,
        [](const Label& r, std::string_view name) { return CompareLabelNames(r.name, name) < 0; });
    const auto k = static_cast<size_t>(at - run.begin());
    write_run(j, k);
    j = k;
    if (j < run.size() && run[j].name == l.name) {
      write(run[j++]);
    } else {
      write(l);
    }
  }
  write_run(j, run.size());
  if (!name_done) out = WriteLabel(kNameLabel, p.Metric, out);
  const int64_t timestamp_ms = SecondsToMillis(p.Time);
  out = CodedOutputStream::WriteTagToArray(kTimeSeriesSamples, out);
  out =
      CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(SampleSize(timestamp_ms)), out);
  out = CodedOutputStream::WriteTagToArray(kSampleValue, out);
  uint64_t bits;
  std::memcpy(&bits, &p.Value, sizeof bits);
  out = CodedOutputStream::WriteLittleEndian64ToArray(bits, out);
  out = CodedOutputStream::WriteTagToArray(kSampleTimestamp, out);
  out = CodedOutputStream::WriteVarint64ToArray(static_cast<uint64_t>(timestamp_ms), out);

  const auto size = static_cast<uint32_t>(out - body);
  Bytes* head = CodedOutputStream::WriteTagToArray(kWriteRequestTimeseries, start);
  head = CodedOutputStream::WriteVarint32ToArray(size, head);
  if (head != body) std::memmove(head, body, size);
  len_ += static_cast<size_t>(head - start) + size;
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
