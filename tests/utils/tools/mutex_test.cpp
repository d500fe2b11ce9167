#include "utils/tools/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace obv::tools {
namespace {

// A queue handed from one thread to another: the consumer sleeps in Wait with the lock given
// up, so the producer can take it, and wakes holding it again.
class Handoff {
 public:
  void Put(int v) {
    {
      MutexLock lock(mu_);
      items_.push_back(v);
    }
    cv_.NotifyOne();
  }
  int Take() {
    MutexLock lock(mu_);
    while (items_.empty()) cv_.Wait(mu_);
    const int v = items_.front();
    items_.erase(items_.begin());
    return v;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<int> items_ ABSL_GUARDED_BY(mu_);
};

TEST(MutexTest, WaitGivesUpTheLockUntilNotified) {
  Handoff in, out;
  std::thread echo([&] {
    for (int v = in.Take(); v >= 0; v = in.Take()) out.Put(v * 2);
  });
  for (int v : {1, 2, 3}) {
    in.Put(v);
    EXPECT_EQ(out.Take(), v * 2);
  }
  in.Put(-1);
  echo.join();
}

TEST(MutexTest, TryLockFailsWhileHeldAndAnAdoptedLockIsReleased) {
  Mutex mu;
  // Takes mu on another thread, if free, and lets it go again through an adopting lock.
  auto take_elsewhere = [&mu] {
    bool taken = false;
    std::thread([&] {
      if (!mu.try_lock()) return;
      MutexLock adopted(mu, std::adopt_lock);
      taken = true;
    }).join();
    return taken;
  };
  {
    MutexLock lock(mu);
    EXPECT_FALSE(take_elsewhere());
  }
  EXPECT_TRUE(take_elsewhere());
  EXPECT_TRUE(take_elsewhere());
}

TEST(MutexTest, ReadersShareTheLock) {
  SharedMutex mu;
  ReaderMutexLock lock(mu);
  bool shared = false;
  std::thread([&] {
    ReaderMutexLock other(mu);
    shared = true;
  }).join();
  EXPECT_TRUE(shared);
}

}  // namespace
}  // namespace obv::tools
