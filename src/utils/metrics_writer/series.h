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
#include <string>
#include <string_view>
#include <vector>

namespace obv::metrics_writer {

struct Label {
  std::string_view name;
  std::string_view value;
  bool operator==(const Label&) const = default;
};

// A label map: names unique, kept sorted in byte order (the order remote write needs).
class LabelSet {
 public:
  using const_iterator = std::vector<Label>::const_iterator;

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
  void Set(std::string_view name, std::string_view value);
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
  const_iterator begin() const { return labels_.begin(); }
  const_iterator end() const { return labels_.end(); }
  const Label& operator[](size_t i) const { return labels_[i]; }

  // An owning copy, for logs and tests.
  std::map<std::string, std::string> ToMap() const;

 private:
  std::vector<Label> labels_;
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

  void Pin(std::shared_ptr<const void> item) { pins.push_back(std::move(item)); }
};

// One sample of one series, ready for remote write.
struct MetricPoint {
  std::string_view Metric;  // series name
  LabelSet TagsMap;
  int64_t Time = 0;  // seconds since the Unix epoch
  double Value = 0;
};

}  // namespace obv::metrics_writer
