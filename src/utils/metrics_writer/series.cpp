#include "utils/metrics_writer/series.h"

#include <algorithm>
#include <cstring>

namespace obv::metrics_writer {
namespace {

inline bool NameLess(std::string_view a, std::string_view b) { return CompareLabelNames(a, b) < 0; }

inline bool NameEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

struct ByName {
  bool operator()(const Label& l, std::string_view name) const { return NameLess(l.name, name); }
};

}  // namespace

void LabelSet::Set(const Label& label) {
  // Labels mostly arrive in ascending order: try the end first.
  if (labels_.empty() || NameLess(labels_.back().name, label.name)) {
    labels_.push_back(label);
    return;
  }
  auto it = std::lower_bound(labels_.begin(), labels_.end(), label.name, ByName{});
  if (it != labels_.end() && NameEq(it->name, label.name)) {
    *it = label;
  } else {
    labels_.insert(it, label);
  }
}

void LabelSet::Assign(std::span<const Label> in_order) {
  labels_.assign(in_order.begin(), in_order.end());
  // Insertion sort (stable, and points carry a handful of labels), then of equal names the
  // last one given is kept.
  for (size_t i = 1; i < labels_.size(); ++i) {
    const Label l = labels_[i];
    size_t j = i;
    for (; j > 0 && NameLess(l.name, labels_[j - 1].name); --j) labels_[j] = labels_[j - 1];
    labels_[j] = l;
  }
  size_t w = 0;
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (i + 1 < labels_.size() && NameEq(labels_[i].name, labels_[i + 1].name)) continue;
    labels_[w++] = labels_[i];
  }
  labels_.resize(w);
}

void LabelSet::Merge(std::span<const Label> run) {
  if (run.empty()) return;
  // Mostly the run falls between two labels of the set (a source's names share a prefix): one
  // insert.
  auto at = std::lower_bound(labels_.begin(), labels_.end(), run.front().name, ByName{});
  if (at == labels_.end() || NameLess(run.back().name, at->name)) {
    labels_.insert(at, run.begin(), run.end());
    return;
  }
  // Otherwise one merge from the back into the grown set, from where the run starts; a label of
  // the run replaces the set's label of the same name.
  const auto from = static_cast<size_t>(at - labels_.begin());
  size_t i = labels_.size();  // set labels [from, i) still to place
  size_t j = run.size();      // run labels [0, j) still to place
  labels_.resize(labels_.size() + run.size());
  size_t w = labels_.size();  // written: [w, end)
  while (j > 0) {
    const int c = i > from ? CompareLabelNames(run[j - 1].name, labels_[i - 1].name) : 1;
    if (c < 0) {
      labels_[--w] = labels_[--i];
    } else {
      labels_[--w] = run[--j];
      if (c == 0) --i;  // replaced
    }
  }
  // Replaced labels leave a gap between the untouched front and the merged tail.
  if (w > i)
    labels_.erase(labels_.begin() + static_cast<std::ptrdiff_t>(i),
                  labels_.begin() + static_cast<std::ptrdiff_t>(w));
}

const std::string_view* LabelSet::Find(std::string_view name) const {
  auto it = std::lower_bound(labels_.begin(), labels_.end(), name, ByName{});
  if (it == labels_.end() || !NameEq(it->name, name)) return nullptr;
  return &it->value;
}

bool LabelSet::Erase(std::string_view name) {
  auto it = std::lower_bound(labels_.begin(), labels_.end(), name, ByName{});
  if (it == labels_.end() || !NameEq(it->name, name)) return false;
  labels_.erase(it);
  return true;
}

LabelSet MetricPoint::Labels() const {
  LabelSet all = TagsMap;
  all.Merge(Run);
  return all;
}

std::map<std::string, std::string> LabelSet::ToMap() const {
  std::map<std::string, std::string> out;
  for (const auto& l : labels_) out.emplace(l.name, l.value);
  return out;
}

char* StringArena::Allocate(size_t n) {
  used_ += n;
  if (n > left_) {
    if (n > kBlock / 4) {
      // A large text gets a block of its own; the current block stays in use.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
      return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    cur_ = blocks_.back().get();
    left_ = kBlock;
  }
  char* out = cur_;
  cur_ += n;
  left_ -= n;
  return out;
}

std::string_view StringArena::Save(std::string_view s) {
  if (s.empty()) return {};
  char* p = Allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

std::string_view StringArena::Concat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  if (n == 0) return {};
  char* out = Allocate(n);
  char* w = out;
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(w, p.data(), p.size());
    w += p.size();
  }
  return {out, n};
}

}  // namespace obv::metrics_writer
