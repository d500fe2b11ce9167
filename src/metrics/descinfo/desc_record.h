// Decoded describe answers. `descinfoItemFactory` gives the empty record of a namespace; its
// Decode reads an answer body by the namespace's descriptor (descriptors.h): object keys are
// matched regardless of letter case, unknown keys are ignored, a value of the wrong type is an
// error. A record is owned by one task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/cache/cache_items.h"
#include "metrics/descinfo/descriptors.h"
#include "utils/tools/error.h"

namespace obv::descinfo {

// One instance of an answer, as the descriptor reads it; missing keys read as empty.
struct DescEntry {
  std::string id;
  std::string name;
  std::string region;  // the entry's own region key (RegionFrom::Entry)
  std::string rg;      // resource-group id
  std::vector<cache::TagItem> tags;
  std::map<std::string, std::string> fields;  // extras and special fields; numbers in decimal
  std::vector<std::map<std::string, std::string>> nodes;
};

// The interface of every decoded describe answer.
class IDescinfo {
 public:
  // ns: the namespace of the answer, text that outlives the record (a catalogue row's name).
  IDescinfo(std::string_view ns, const NamespaceDescriptor& spec) : ns_(ns), spec_(&spec) {}

  // Reads body into this record; on error the record keeps what it had read.
  Status Decode(std::string_view body);

  std::string getRequestID() const { return requestId_; }
  int64_t getTotalCount() const { return total_; }

  std::string_view ns() const { return ns_; }
  const NamespaceDescriptor& spec() const { return *spec_; }
  const std::vector<DescEntry>& entries() const { return entries_; }
  const std::string& nextToken() const { return nextToken_; }

 private:
  std::string_view ns_;
  const NamespaceDescriptor* spec_;
  std::string requestId_;
  int64_t total_ = 0;
  std::string nextToken_;
  std::vector<DescEntry> entries_;
};

// A new empty record for the namespace, or null for a namespace without one.
std::unique_ptr<IDescinfo> descinfoItemFactory(std::string_view ns);
// The record of ns with body decoded into it; err is set to the decode error, or to "no answer
// record for <ns>" (and null returned) for a namespace without one.
std::unique_ptr<IDescinfo> DecodeDescinfo(std::string_view ns, std::string_view body, Status& err);

// On an absent record: the empty text and -1.
inline std::string getRequestID(const IDescinfo* r) { return r ? r->getRequestID() : ""; }
inline int64_t getTotalCount(const IDescinfo* r) { return r ? r->getTotalCount() : -1; }

}  // namespace obv::descinfo
