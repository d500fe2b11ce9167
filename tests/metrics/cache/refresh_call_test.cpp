#include "metrics/cache/refresh_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>

#include "support/account_fixture.h"

namespace obv::cache {
namespace {

using namespace std::chrono_literals;
using testing::AccountFixture;
using tools::AfterFailure;

TEST(CentralRequest, TheServiceEndpointAndTheAction) {
  AccountFixture f;
  auto post = CentralRequest(*f.client, "monitor", "2019-01-01", "DescribeThings");
  EXPECT_EQ(post.Method, "POST");
  EXPECT_EQ(post.Scheme, "http");
  EXPECT_EQ(post.Domain, "monitor.nimbex.example");
  EXPECT_EQ(post.Version, "2019-01-01");
  EXPECT_EQ(post.ApiName, "DescribeThings");
  auto get = CentralRequest(*f.client, "tag", "2018-08-28", "ListThings", "GET", "https");
  EXPECT_EQ(get.Method, "GET");
  EXPECT_EQ(get.Scheme, "https");
  EXPECT_EQ(get.Domain, "tag.nimbex.example");
}

TEST(CallLogged, AnswersOfAnyStatusAndLoggedFailures) {
  const struct {
    const char* name;
    int status;
    int times;  // the client retries a 5xx once on its own
    bool answered;
    AfterFailure next;
  } cases[] = {
      {"other 2xx", 202, 1, true, AfterFailure::kRetry},
      {"throttled", 400, 1, false, AfterFailure::kThrottlePause},
      {"server error", 500, 2, false, AfterFailure::kPause},
  };
  for (const auto& c : cases) {
    AccountFixture f;
    if (c.status == 400) {
      f.Throttle();
    } else {
      for (int i = 0; i < c.times; ++i) f.fake.PushResponse(c.status, R"({"Code":"X"})");
    }
    auto req = CentralRequest(*f.client, "monitor", "2019-01-01", "DescribeThings");
    auto r = CallLogged(*f.client, req, "fetchThings request fail id:7,", f.t.app().log(),
                        AfterFailure::kPause);
    ASSERT_EQ(r.has_value(), c.answered) << c.name;
    if (c.answered) {
      EXPECT_EQ(r->GetHttpStatus(), c.status) << c.name;
      EXPECT_FALSE(f.t.Logged("fetchThings")) << c.name;
    } else {
      EXPECT_EQ(r.error().next, c.next) << c.name;
      EXPECT_TRUE(f.t.Logged("ERROR fetchThings request fail id:7, req:")) << c.name;
      EXPECT_TRUE(f.t.Logged(" resp:")) << c.name;
    }
  }
}

TEST(FetchPagesPaced, EveryPageOnceAtTheRateUntilAStop) {
  testing::TestApp t;
  std::mutex mu;
  std::multiset<int64_t> pages;
  auto fetch = [&](int64_t page) {
    std::lock_guard lock(mu);
    pages.insert(page);
  };
  FetchPagesPaced(2, 6, 4, t.app(), "page", fetch);
  EXPECT_EQ(pages, (std::multiset<int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(t.clock().Sleeps(), (std::vector<std::chrono::nanoseconds>(4, 250ms)));

  pages.clear();
  FetchPagesPaced(2, 1, 4, t.app(), "page", fetch);
  EXPECT_TRUE(pages.empty());

  // A stop during the second wait: the pages started before it are fetched, no other.
  testing::TestApp s;
  int waits = 0;
  s.clock().OnSleep([&](std::chrono::nanoseconds) {
    if (++waits == 2) s.Stop();
  });
  FetchPagesPaced(1, 10, 4, s.app(), "page", fetch);
  EXPECT_EQ(pages, (std::multiset<int64_t>{1, 2}));
}

}  // namespace
}  // namespace obv::cache
