// The members that the cloud's list answers share, decoded once: the request id, the paging
// counters, the status members and the next-page token. An answer's own record derives from
// PagedAnswer and names the members it carries; they are read in the order named (the first
// type error met is the one reported), ignoring letter case, as JsonFields reads them.
// Stateless; any task.
//   struct HostsAnswer : tools::PagedAnswer { std::vector<Host> hosts; };
//   tools::JsonFields f(*root);
//   tools::ReadPagedAnswer(f, answer, {tools::PagedField::kRequestId, ...});
//   for (const auto* e : f.Array({"Hosts", "Host"})) ...
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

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

}  // namespace obv::tools
