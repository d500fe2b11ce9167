// A set of tasks (one std::jthread each) that is joined by Wait() or on destruction.
// Spawn and Wait must be called from the owning task.
#pragma once

#include <pthread.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace obv::tools {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // name (at most 15 bytes are kept) shows in /debug/pprof/trace.
  template <typename F>
  void Spawn(std::string name, F&& f) {
    threads_.emplace_back([name = std::move(name), f = std::forward<F>(f)]() mutable {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      f();
    });
  }

  void Wait() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  size_t Size() const { return threads_.size(); }

 private:
  std::vector<std::jthread> threads_;
};

}  // namespace obv::tools
