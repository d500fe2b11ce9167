// Defer: runs an operation when the scope ends, on every way out (e.g. a time_usage line).
//   tools::Defer done(tools::TimeConsumption("fetchX time_usage", app));
// Owned by one task.
#pragma once

#include <functional>
#include <utility>

namespace obv::tools {

class Defer {
 public:
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

}  // namespace obv::tools
