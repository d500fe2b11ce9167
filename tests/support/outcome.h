// Reading a Status in assertions: nullopt when the call succeeded, else the kind of its error.
#pragma once

#include <optional>
#include <ostream>

#include "utils/tools/error.h"

namespace obv {

inline void PrintTo(ErrorKind kind, std::ostream* os) {
  switch (kind) {
    case ErrorKind::kPermanent:
      *os << "permanent";
      return;
    case ErrorKind::kTransient:
      *os << "transient";
      return;
    case ErrorKind::kStopped:
      *os << "stopped";
      return;
  }
}

namespace testing {

inline std::optional<ErrorKind> OutcomeOf(const Status& s) {
  if (!s) return std::nullopt;
  return s->kind();
}

}  // namespace testing
}  // namespace obv
