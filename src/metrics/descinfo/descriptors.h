// Per-namespace descriptors of the describe answers: where the instance list is, which keys
// give an instance's id, region, name, resource group, tags and extra labels, how the key of
// its description item is formed, and how the answer's total and request id are read. The
// decoder (desc_record.h) and the generic writer (writers.h) are driven by these rows; only the
// behaviours a row cannot express are named by `special`. Constant data; safe from any task.
#pragma once

#include <span>
#include <string_view>

namespace obv::descinfo {

// A chain of at most two object keys from an answer's (or an entry's) top level.
struct Path {
  std::string_view first;
  std::string_view second;
  bool empty() const { return first.empty(); }
};

enum class TotalRule {
  IntAt,    // the whole number at totalPath
  CountAt,  // the number of entries of the array at totalPath in this answer
};

enum class KeyForm {
  Plain,     // the instance id
  Prefix,    // keyPrefix followed by the instance id
  IdRegion,  // the instance id, "_" and the region of the fetch
};

enum class RegionFrom {
  Entry,  // the entry's regionKey
  Fetch,  // the region handed to the fetch
  None,   // always empty
};

// Behaviour of its own, beyond the descriptor's common steps.
enum class Special {
  None,
  LbqListener,  // key "<lb>_<protocol>_<port>", description falls back to "<protocol>_<port>"
  FrostdbX,     // one more item per node, with the instance's region and description
  Ipv6Gateway,  // remembers every gateway in the process-wide gateway table
  Ipv6Address,  // "assoGatewayName" from the gateway table
  Edgx,         // "city" and "isp" of the entry's edge region
};

enum class FieldType { String, Int };

struct FieldSpec {
  std::string_view key;
  FieldType type = FieldType::String;
};

// An extra label copied from an entry field.
struct ExtraCopy {
  std::string_view label;
  std::string_view key;
};

struct NamespaceDescriptor {
  std::string_view ns;
  std::string_view record;  // name of the answer record, for decoding errors
  std::string_view writer;  // name of the writer, for log lines
  TotalRule total = TotalRule::IntAt;
  Path totalPath{"TotalCount", {}};
  std::string_view requestId = "RequestId";  // empty: the answer carries none
  Path list;                                 // the instance list
  std::string_view id;                       // empty: the entries have no id key
  KeyForm keyForm = KeyForm::Plain;
  std::string_view keyPrefix;
  RegionFrom region = RegionFrom::Entry;
  std::string_view regionKey = "RegionId";
  std::string_view name;
  std::string_view rg;  // entry key of the resource-group id; empty: no resource group
  Path tags;            // empty: no tags
  std::string_view tagKey = "Key";
  std::string_view tagValue = "Value";
  std::span<const ExtraCopy> extras;
  Path nodes;  // a list of sub-entries per entry
  std::span<const FieldSpec> nodeFields;
  bool nodeRoles = false;             // Extra "<node id>:role" -> role for nodes "pi-..." (frostdb)
  std::span<const FieldSpec> fields;  // further entry fields a special writer reads
  Special special = Special::None;
  std::string_view nextToken;  // top-level token key of the answer; empty: none
  bool returnsToken = false;   // the writer returns the answer's token (token-paged walks)
  bool skipEmptyId = false;    // entries without an id are not written
};

// The descriptor of a namespace, or nullptr for a namespace without describe answer.
const NamespaceDescriptor* FindDescriptor(std::string_view ns);
// Every descriptor, in table order.
std::span<const NamespaceDescriptor> AllDescriptors();

}  // namespace obv::descinfo
