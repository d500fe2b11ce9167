// The series of one batch as they travel from parsing to remote write: label sets, the
// MetricPoint handed to the writer, and the storage that the labels point into.
//
// Labels are string views. Everything a batch's labels point into is owned by the batch: its
// SeriesStorage (an arena for built texts, pins for cached items) and the decoded export answer
// the parser read. A batch is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace obv::metrics_writer {

struct Label {
  std::string_view name;
  std::string_view value;
  // Set for a label of a LabelRun that remote write sends: its TimeSeries.labels field, as
  // the encoder would write it, which name and value lie in. Not part of the label's content.
  const char* wire = nullptr;
  bool operator==(const Label& o) const { return name == o.name && value == o.value; }
};

// <0, 0 or >0 as label name a sorts before, with or after b (byte order), inlined: names are
// short and mostly differ early.
inline int CompareLabelNames(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// A label map: names unique, kept sorted in byte order (the order remote write needs).
class LabelSet {
 public:
  using const_iterator = std::pmr::vector<Label>::const_iterator;

  LabelSet() = default;
  // Labels kept in room (e.g. a batch's), which must outlive the set and the sets moved from
  // it; copies are kept on the heap.
  explicit LabelSet(std::pmr::memory_resource* room) : labels_(room) {}

  void Reserve(size_t n) { labels_.reserve(n); }
  void Clear() { labels_.clear(); }
  // Replaces the content by the labels of other for which keep(label) is true (no search:
  // other is already in order).
  template <typename Keep>
  void AssignIf(const LabelSet& other, Keep keep) {
    labels_.clear();
    for (const Label& l : other.labels_) {
      if (keep(l)) labels_.push_back(l);
    }
  }
  // Sets name to value, replacing an earlier value of the same name.
  void Set(std::string_view name, std::string_view value) { Set(Label{name, value}); }
  void Set(const Label& label);
  // Replaces the content by the labels set one by one in the order given (a later label of
  // the same name wins): one sort instead of a search per label.
  void Assign(std::span<const Label> in_order);
  // Sets every label of run, which is sorted by name with names unique (as a LabelSet is):
  // the same as Set for each, in one merge.
  void Merge(std::span<const Label> run);
  // The value of name, or null.
  const std::string_view* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  bool Erase(std::string_view name);
  // Removes every label for which pred(label) is true.
  template <typename Pred>
  void EraseIf(Pred pred) {
    std::erase_if(labels_, pred);
  }

  size_t size() const { return labels_.size(); }
  bool empty() const { return labels_.empty(); }
  std::span<const Label> labels() const { return labels_; }
  const_iterator begin() const { return labels_.begin(); }
  const_iterator end() const { return labels_.end(); }
  const Label& operator[](size_t i) const { return labels_[i]; }

  // An owning copy, for logs and tests.
  std::map<std::string, std::string> ToMap() const;

 private:
  std::pmr::vector<Label> labels_;
};

// Texts that live as long as the arena: appended into large blocks, never freed one by one.
// Moving the arena keeps every returned view valid.
class StringArena {
 public:
  StringArena() = default;
  StringArena(StringArena&&) noexcept = default;
  StringArena& operator=(StringArena&&) noexcept = default;
  StringArena(const StringArena&) = delete;
  StringArena& operator=(const StringArena&) = delete;

  // n writable bytes.
  char* Allocate(size_t n);
  std::string_view Save(std::string_view s);
  std::string_view Concat(std::initializer_list<std::string_view> parts);
  size_t BytesUsed() const { return used_; }

 private:
  static constexpr size_t kBlock = 16 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t used_ = 0;
};

// What the labels of a batch point into, besides the decoded answer.
struct SeriesStorage {
  StringArena strings;
  // Cached items whose fields are used as label values, kept alive for the batch.
  std::vector<std::shared_ptr<const void>> pins;
  // Room for the label maps of the batch's points, freed all at once with the storage.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> label_room;

  void Pin(std::shared_ptr<const void> item) { pins.push_back(std::move(item)); }
  std::pmr::memory_resource* LabelRoom() {
    if (!label_room)
      label_room = std::make_unique<std::pmr::monotonic_buffer_resource>(kLabelBlock);
    return label_room.get();
  }

 private:
  static constexpr size_t kLabelBlock = 64 * 1024;
};

// One sample of one series, ready for remote write. Its labels are TagsMap merged with Run: a
// sorted run with unique names (what the resource's cached items add, prepared once) whose
// labels replace those of TagsMap with the same name. The encoder merges the two as it writes.
struct MetricPoint {
  std::string_view Metric;  // series name
  LabelSet TagsMap;
  std::span<const Label> Run;
  int64_t Time = 0;  // seconds since the Unix epoch
  double Value = 0;

  // The series' labels in one set, for logs and tests.
  LabelSet Labels() const;
};

}  // namespace obv::metrics_writer
