/*
 * Turns the JSON body of a describe answer into entries, driven by a descriptor row that names the
 * keys to read. Decode takes the answer-level values first, then builds one entry per element of
 * the instance list with its tags, extras, special fields and nodes. Reading goes on past a bad
 * value: the readers hand their errors to one collector, and the first error handed over becomes
 * the result.
 */
#include "metrics/descinfo/desc_record.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "utils/tools/json_read.h"

namespace obv::descinfo {
namespace {

using nlohmann::json;

// Keeps the first error of the readers of one answer.
class Errors {
 public:
  void Take(const tools::JsonFields& f) {
    if (!first_ && f.Err()) first_ = f.Err();
  }
  const Status& first() const { return first_; }

 private:
  Status first_;
};

std::vector<const json*> ArrayAt(tools::JsonFields& f, const Path& p) {
  // An empty path yields no elements, so a row without tags or nodes skips those loops. An empty
  // second key means the array sits directly under the first.
  if (p.empty()) return {};
  return p.second.empty() ? f.Array({p.first}) : f.Array({p.first, p.second});
}

void ReadFields(const json& obj, std::span<const FieldSpec> specs, std::string_view where,
                std::map<std::string, std::string>& out, Errors& errors) {
  tools::JsonFields f(obj, std::string(where));
  for (const auto& spec : specs) {
    std::string v;
    if (spec.type == FieldType::Int) {
      // Starts at 0, so a number the reader does not set is stored as "0", not as empty text.
      int64_t n = 0;
      f.Int(spec.key, n);
      v = std::to_string(n);
    } else {
      f.Str(spec.key, v);
    }
    out.insert_or_assign(std::string(spec.key), std::move(v));
  }
  errors.Take(f);
}

}  // namespace

Status IDescinfo::Decode(std::string_view body) {
  const NamespaceDescriptor& s = *spec_;
  auto parsed = tools::ParseJsonObject(body);
  if (!parsed) return parsed.error();
  const json& root = *parsed;
  Errors errors;
  tools::JsonFields top(root, std::string(s.record));

  if (!s.requestId.empty()) top.Str(s.requestId, requestId_);
  if (!s.nextToken.empty()) top.Str(s.nextToken, nextToken_);
  // Here the total is the length of an array in this answer: three elements give 3, whatever
  // further pages hold.
  if (s.total == TotalRule::CountAt) {
    total_ = static_cast<int64_t>(ArrayAt(top, s.totalPath).size());
  } else if (s.totalPath.second.empty()) {
    top.Int(s.totalPath.first, total_);
  } else if (const json* mid = top.Object(s.totalPath.first)) {
    tools::JsonFields inner(*mid, fmt::format("{}.{}", s.record, s.totalPath.first));
    inner.Int(s.totalPath.second, total_);
    errors.Take(inner);
  }
  errors.Take(top);

  const std::string where = fmt::format("{}.{}", s.record, s.list.first);
  for (const json* e : ArrayAt(top, s.list)) {
    DescEntry entry;
    tools::JsonFields f(*e, where);
    if (!s.id.empty()) f.Str(s.id, entry.id);
    if (!s.name.empty()) f.Str(s.name, entry.name);
    if (s.region == RegionFrom::Entry) f.Str(s.regionKey, entry.region);
    if (!s.rg.empty()) f.Str(s.rg, entry.rg);
    for (const json* t : ArrayAt(f, s.tags)) {
      tools::JsonFields tf(*t, where + "." + std::string(s.tags.first));
      cache::TagItem tag;
      tf.Str(s.tagKey, tag.TKey).Str(s.tagValue, tag.TVal);
      errors.Take(tf);
      entry.tags.push_back(std::move(tag));
    }
    for (const auto& x : s.extras) {
      std::string v;
      f.Str(x.key, v);
      entry.fields.insert_or_assign(std::string(x.key), std::move(v));
    }
    // Runs after the extras and writes to the same map, so a special field replaces an extra of
    // the same key.
    if (!s.fields.empty()) ReadFields(*e, s.fields, where, entry.fields, errors);
    for (const json* n : ArrayAt(f, s.nodes)) {
      std::map<std::string, std::string> node;
      ReadFields(*n, s.nodeFields, where + "." + std::string(s.nodes.first), node, errors);
      entry.nodes.push_back(std::move(node));
    }
    errors.Take(f);
    entries_.push_back(std::move(entry));
  }
  // Taken a second time because the instance list was looked up on this reader after the first
  // take.
  errors.Take(top);
  return errors.first();
}

std::unique_ptr<IDescinfo> descinfoItemFactory(std::string_view ns) {
  const NamespaceDescriptor* spec = FindDescriptor(ns);
  // FindDescriptor returns non-null only when the catalogue row exists, so this lookup can be
  // dereferenced. The row's name is passed instead of ns because the record keeps only a view of
  // it.
  if (spec == nullptr) return nullptr;
  return std::make_unique<IDescinfo>(nmsp::FindNamespace(ns)->name, *spec);
}

std::unique_ptr<IDescinfo> DecodeDescinfo(std::string_view ns, std::string_view body, Status& err) {
  auto rec = descinfoItemFactory(ns);
  err = rec ? rec->Decode(body) : Status(Error(fmt::format("no answer record for {}", ns)));
  return rec;
}

}  // namespace obv::descinfo
