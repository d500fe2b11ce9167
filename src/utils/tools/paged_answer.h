// The members that the cloud's list answers share, decoded once: the request id, the paging
// counters, the status members and the next-page token. An answer's own record derives from
// PagedAnswer and names the members it carries; they are read in the order named (the first
// type error met is the one reported), ignoring letter case, as JsonFields reads them.
// Stateless; any task.
//   struct HostsAnswer : tools::PagedAnswer { std::vector<Host> hosts; };
//   tools::JsonFields f(*root);
//   tools::ReadPagedAnswer(f, answer, {tools::PagedField::kRequestId, ...});
//   for (const auto* e : f.Array({"Hosts", "Host"})) ...
// DecodeListAnswer does all of it for an answer whose entries stand in one array:
//   auto hosts = tools::DecodeListAnswer<Host>(body, {tools::PagedField::kRequestId},
//       {"Hosts", "Host"}, "Host", [](tools::JsonFields& f, Host& h) -> Status { ... });
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/tools/json_read.h"

namespace obv::tools {

struct PagedAnswer {
  std::string RequestId;
  int64_t PageSize = 0;
  int64_t PageNumber = 0;
  int64_t PageTotal = 0;   // pages
  int64_t Total = 0;       // entries, next to PageTotal
  int64_t TotalCount = 0;  // entries
  int64_t Code = 0;
  int64_t ErrorCode = 0;
  bool Success = false;
  std::string NextToken;
};

// One member of PagedAnswer, named as in the answer.
enum class PagedField {
  kRequestId,
  kPageSize,
  kPageNumber,
  kPageTotal,
  kTotal,
  kTotalCount,
  kCode,
  kErrorCode,
  kSuccess,
  kNextToken,
};

// Reads the named members of f's object into out; a type error is kept in f.Err().
JsonFields& ReadPagedAnswer(JsonFields& f, PagedAnswer& out,
                            std::initializer_list<PagedField> fields);

// A list answer: the named members and its entries.
template <typename Entry>
struct ListAnswer : PagedAnswer {
  std::vector<Entry> entries;
};

// Decodes a list answer: the named members, then every element of the array at path, read by
// read(JsonFields& element, Entry&) -> Status with `where` naming the element in errors. The
// first error ends the decode: read's own, then the element's, then the envelope's.
template <typename Entry, typename Read>
Result<ListAnswer<Entry>> DecodeListAnswer(std::string_view body,
                                           std::initializer_list<PagedField> fields,
                                           std::initializer_list<std::string_view> path,
                                           std::string_view where, Read&& read) {
  auto root = ParseJsonObject(body);
  if (!root) return std::unexpected(root.error());
  ListAnswer<Entry> out;
  JsonFields f(*root);
  ReadPagedAnswer(f, out, fields);
  for (const auto* e : f.Array(path)) {
    Entry entry;
    JsonFields ef(*e, std::string(where));
    if (Status err = read(ef, entry)) return std::unexpected(std::move(*err));
    if (ef.Err()) return std::unexpected(*ef.Err());
    out.entries.push_back(std::move(entry));
  }
  if (f.Err()) return std::unexpected(*f.Err());
  return out;
}

}  // namespace obv::tools
