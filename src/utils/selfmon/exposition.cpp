/*
 * Collects samples into families and renders them as text. Add and AddHistogram both go through
 * FamilyOf, which creates a family the first time its name is seen; Text then walks the map, so
 * families come out sorted by name and samples in the order they were added. Histogram keeps a
 * plain count per bucket, and Read works out the cumulative counts the format wants, which leaves
 * Observe with three atomic additions.
 */
#include "utils/selfmon/exposition.h"

#include <charconv>
#include <cmath>

namespace obv::selfmon {
namespace {

// Backslash and newline are escaped in help texts and label values alike; a double quote only
// where quote is set, since only label values stand between quotes.
void AppendEscaped(std::string& out, std::string_view v, bool quote) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kHistogram:
      return "histogram";
    case Type::kGauge:
      break;
  }
  return "gauge";
}

}  // namespace

// The bounds must ascend, because Observe stops at the first one not below the value. The extra
// slot takes values above the last bound.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double v) {
  // A value equal to a bound belongs to that bound's bucket: with the default bounds 0.01 goes to
  // slot 1, and 31 passes all twelve into slot 12.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Slots 2, 0, 1 under two bounds become 2, 2, 3; the last is the +Inf bucket.
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;  // consistent with the buckets even while others observe
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // The shortest form may be scientific: 100000 gives 1e+05.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The type and help of the first call stay; later calls with the same name just get the family
// back.
Family& Exposition::FamilyOf(std::string_view name, Type type, std::string_view help) {
  auto it = families_.find(name);
  if (it == families_.end()) {
    it =
        families_.emplace(std::string(name), Family{std::string(name), std::string(help), type, {}})
            .first;
  }
  return it->second;
}

void Exposition::Add(std::string_view name, Type type, std::string_view help, Labels labels,
                     double value) {
  FamilyOf(name, type, help).samples.push_back({std::string(name), std::move(labels), value});
}

void Exposition::AddHistogram(std::string_view name, std::string_view help, const Labels& labels,
                              const Histogram& h) {
  Family& f = FamilyOf(name, Type::kHistogram, help);
  const Histogram::Snapshot s = h.Read();
  const std::string base(name);
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    Labels l = labels;
    l.emplace_back("le", i < s.bounds.size() ? FormatValue(s.bounds[i]) : "+Inf");
    f.samples.push_back({base + "_bucket", std::move(l), static_cast<double>(s.cumulative[i])});
  }
  f.samples.push_back({base + "_sum", labels, s.sum});
  f.samples.push_back({base + "_count", labels, static_cast<double>(s.count)});
}

std::string Exposition::Text() const {
  std::string out;
  out.reserve(families_.size() * 256);
  for (const auto& [name, f] : families_) {
    out += "# HELP ";
    out += name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const Sample& s : f.samples) {
      out += s.name;
      if (!s.labels.empty()) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : s.labels) {
          if (!first) out += ',';
          first = false;
          out += k;
          out += "=\"";
          AppendEscaped(out, v, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += FormatValue(s.value);
      out += '\n';
    }
  }
  return out;
}

}  // namespace obv::selfmon
