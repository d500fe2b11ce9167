// The fetch framework: the refresh gate, the walk over regions with its skip sets, page mode and
// token mode with their paging arithmetic, the request builders and the retry wrappers.
#include "metrics/descinfo/fetch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "desc_test_support.h"
#include "support/account_state.h"
#include "support/test_app.h"

namespace obv::descinfo {
namespace {

using testing::Call;
using testing::Json;
using testing::Q;

// Shared setup: a fake cloud behind d, with helpers to pick requests by action and count pauses by
// length. d is built from t, mc and fake, which must therefore be declared before it. A test that
// needs two separate runs makes a second fixture, so that stores, logs and requests start empty.
struct FetchFixture {
  void Route(std::function<http::Response(const Call&)> h) { testing::Route(fake, std::move(h)); }
  std::vector<Call> Of(const std::string& action) const { return testing::CallsOf(fake, action); }
  // The test clock records the sleeps. Matching is by exact length, so pauses of another kind with
  // the same length would be counted too.
  size_t SleepsOf(std::chrono::milliseconds d) {
    size_t n = 0;
    for (auto s : t.clock().Sleeps()) n += s == d ? 1 : 0;
    return n;
  }

  obv::testing::TestApp t;
  std::shared_ptr<obv::testing::AccountState> mc = testing::NewContext();
  obv::testing::FakeTransport fake;
  testing::DescEnv d{t, *mc, fake};
};

// Takes version, action and page size from the catalogue row, so a change there shows up in these
// tests. The namespace must have a row with a describe call, since both are dereferenced without a
// check.
DescQueryParam Param(std::string_view ns, const std::string& domain, const std::string& region) {
  const nmsp::ApiCall& call = nmsp::FindNamespace(ns)->describe->call;
  return DescQueryParam{call.pageSize, std::string(call.apiVersion), std::string(call.apiName),
                        domain, region};
}

TEST(FetchPagingTest, PageCountAndTokenLimit) {
  struct PageCase {
    int64_t total, size, pages;
  };
  for (const auto& c : std::vector<PageCase>{{250, 100, 3},
                                             {100, 100, 0},
                                             {101, 100, 2},
                                             {5, 0, 0},
                                             {0, 50, 0},
                                             {-1, 10, 0},
                                             {51, 50, 2}}) {
    // Zero means that no page after the first is needed: 100 entries at 100 a page fit the first
    // one. 101 round up to 2 and 250 to 3, the first page included. A page size of 0 or a total
    // below 1 also gives zero.
    EXPECT_EQ(PageModePageCount(c.total, c.size), c.pages) << c.total << "/" << c.size;
  }
  // Token mode: total 150 at 100 per page allows pages while ceil(150/100) = 2 >= pages.
  auto emr = descinfoItemFactory("nbx_emr");
  ASSERT_EQ(emr->Decode(R"({"TotalCount":150})"), std::nullopt);
  EXPECT_TRUE(TokenModeGoesOn(*emr, "t", 100, 1));
  EXPECT_TRUE(TokenModeGoesOn(*emr, "t", 100, 2));
  EXPECT_FALSE(TokenModeGoesOn(*emr, "t", 100, 3));
  // Without a token there is no next page, and with page size 0 no limit can be worked out, so
  // both end the walk after one page.
  EXPECT_FALSE(TokenModeGoesOn(*emr, "", 100, 1));
  EXPECT_FALSE(TokenModeGoesOn(*emr, "t", 0, 1));
  // amqp counts only the answer's own entries: the token decides (a repeated one ends the walk).
  auto amqp = descinfoItemFactory("nbx_amqp");
  ASSERT_EQ(amqp->Decode(R"({"Data":{"Instances":[{"InstanceId":"a"}]}})"), std::nullopt);
  // The total is the 1 entry of this answer, which by the rule above would end the walk long
  // before page 5.
  EXPECT_TRUE(TokenModeGoesOn(*amqp, "t3", 100, 5));
  EXPECT_FALSE(TokenModeGoesOn(*amqp, "", 100, 5));
}

TEST(FetchPagingTest, PageModeRequestsTheFurtherPagesAfterTheFirst) {
  FetchFixture f;
  f.Route([](const Call& c) {
    // The page number goes into the request id and the instance id, so the store and the log show
    // which pages were read.
    const std::string page = Q(c, "PageNumber");
    return Json(R"({"RequestId":"r)" + page +
                R"(","TotalCount":250,"Instances":{"MemoraInstance":[{"InstanceId":"m-)" + page +
                R"(","RegionId":"rg-a"}]}})");
  });
  auto p = Param("nbx_memora", "memora.rg-a.t.example", "rg-a");
  p.pagesize = 100;
  EXPECT_EQ(fetchDescinfoUniModePage(f.d.walk(), "u1:nbx_memora", "nbx_memora", p), std::nullopt);
  const auto calls = f.Of("DescribeInstances");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(Q(calls[0], "PageNumber"), "1");  // page 1 alone first: its total decides
  // Pages 2 and 3 run at once, so their order is open and a set is compared.
  std::set<std::string> later{Q(calls[1], "PageNumber"), Q(calls[2], "PageNumber")};
  EXPECT_EQ(later, (std::set<std::string>{"2", "3"}));
  for (const auto& c : calls) {
    EXPECT_EQ(c.host, "memora.rg-a.t.example");
    EXPECT_EQ(Q(c, "RegionId"), "rg-a");
    EXPECT_EQ(Q(c, "PageSize"), "100");
    EXPECT_EQ(Q(c, "Version"), "2015-01-01");
  }
  for (auto id : {"m-1", "m-2", "m-3"})
    EXPECT_NE(f.mc->stores.gCacheDescInfo.Load(id), nullptr) << id;
  // The later pages were started through the 10-per-second bucket.
  EXPECT_EQ(f.SleepsOf(std::chrono::milliseconds(100)), 1u);
  // resplen prints the answer's total, 250, not the one entry on the page.
  EXPECT_TRUE(
      f.t.Logged("fetchDescinfoUniModePage done logid:u1:nbx_memora, loop:3, param:{100 "
                 "2015-01-01 DescribeInstances memora.rg-a.t.example rg-a}, requestId:r3, "
                 "resplen:250"));
}

TEST(FetchPagingTest, PageModeFailuresOfTheFirstAndOfLaterPages) {
  FetchFixture f;
  // First page empty three times: the region's fetch ends with the "content empty" error.
  f.Route([](const Call&) { return Json("", 202); });
  auto p = Param("nbx_qdb_dashboard", "qdb.t.example", "rg-a");
  auto err = fetchDescinfoUniModePage(f.d.walk(), "u1:nbx_qdb_dashboard", "nbx_qdb_dashboard", p);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(),
            "fetchDescinfoUniModePage content empty logid:u1:nbx_qdb_dashboard, param:{100 "
            "2014-08-15 DescribeDBInstances qdb.t.example rg-a}");
  EXPECT_EQ(f.Of("DescribeDBInstances").size(), 3u);
  // Three attempts with a pause between them, none after the last.
  EXPECT_EQ(f.SleepsOf(kRetryPause), 2u);
  EXPECT_TRUE(
      f.t.Logged("fetchDescinfoByPage not200 logid:u1:nbx_qdb_dashboard:"
                 "DescribeDBInstances:qdb.t.example:rg-a:1, httpstatus:202"));

  // A broken later page is logged and the rest is kept.
  FetchFixture g;
  // Page 2 has a string where the list belongs; the other pages give one instance each, rm-1 and
  // rm-3.
  g.Route([](const Call& c) {
    if (Q(c, "PageNumber") == "2") return Json(R"({"RequestId":"x","Items":{"DBInstance":"no"}})");
    return Json(R"({"TotalRecordCount":150,"Items":{"DBInstance":[{"DBInstanceId":"rm-)" +
                Q(c, "PageNumber") + R"("}]}})");
  });
  // With 150 entries at 50 a page, pages 2 and 3 follow the first.
  p.pagesize = 50;
  // The error of a later page stays in the log and does not reach the caller, whereas that of a
  // failed first page, as above, does.
  EXPECT_EQ(fetchDescinfoUniModePage(g.d.walk(), "u1:nbx_qdb_dashboard", "nbx_qdb_dashboard", p),
            std::nullopt);
  EXPECT_NE(g.mc->stores.gCacheDescInfo.Load("rm-1"), nullptr);
  EXPECT_NE(g.mc->stores.gCacheDescInfo.Load("rm-3"), nullptr);
  EXPECT_TRUE(
      g.t.Logged("fetchDescinfoUniModePage decode fail logid:u1:nbx_qdb_dashboard, loop:2"));
}

TEST(FetchPagingTest, PageSizeZeroSendsNoPageSizeAndOnePage) {
  FetchFixture f;
  f.Route([](const Call&) {
    return Json(R"({"RequestId":"k","InstanceList":{"InstanceVO":[{"InstanceId":"kfk-1"}]}})");
  });
  auto p = Param("nbx_kafka", "kafka.rg-a.t.example", "rg-a");
  // fetchDescinfoUni picks page or token mode by the namespace; this one is asked with PageNumber.
  EXPECT_EQ(fetchDescinfoUni(f.d.walk(), "nbx_kafka", p), std::nullopt);
  const auto calls = f.Of("GetInstanceList");
  // The kafka total is its entry count, 1, and page size 0 gives no further pages, so one request
  // is made.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].query.contains("PageSize"));
  EXPECT_EQ(Q(calls[0], "PageNumber"), "1");
  EXPECT_EQ(Q(calls[0], "RegionId"), "rg-a");
}

TEST(FetchPagingTest, TokenModeCarriesTheTokenAndStopsAtTheLimit) {
  FetchFixture f;
  f.Route([](const Call& c) {
    // Every answer hands out a new token: tok1 after the first page, tok2 after the second.
    const std::string next = "tok" + std::to_string(Q(c, "NextToken").size() == 4 ? 2 : 1);
    return Json(R"({"RequestId":"e","TotalCount":150,"NextToken":")" + next +
                R"(","Clusters":[{"ClusterId":"emr-1"}]})");
  });
  auto p = Param("nbx_emr", "emr.rg-a.t.example", "rg-a");
  // After page 3 the limit ends the walk, 2 being less than 3, although that answer hands out tok2
  // again. The limit is tested before the repeat, so this is a normal end without an error.
  EXPECT_EQ(fetchDescinfoUni(f.d.walk(), "nbx_emr", p), std::nullopt);
  const auto calls = f.Of("ListClusters");
  ASSERT_EQ(calls.size(), 3u);  // ceil(150/100) + 1
  EXPECT_FALSE(calls[0].query.contains("NextToken"));
  EXPECT_EQ(Q(calls[1], "NextToken"), "tok1");
  EXPECT_EQ(Q(calls[2], "NextToken"), "tok2");
  EXPECT_EQ(Q(calls[0], "MaxResults"), "100");
  EXPECT_EQ(Q(calls[0], "RegionId"), "rg-a");
  EXPECT_FALSE(calls[0].query.contains("PageNumber"));
  // A list parameter is sent as one numbered parameter for each value, counted from 1.
  EXPECT_EQ(Q(calls[0], "ClusterTypes.1"), "DATALAKE");
  EXPECT_EQ(Q(calls[0], "ClusterTypes.6"), "HADOOP");
  EXPECT_EQ(calls[0].method, "POST");
  // The stop at the limit logs this line as well; here a token was still in hand. resplen is again
  // the answer's total.
  EXPECT_TRUE(
      f.t.Logged("fetchDescinfoUniModeToken token empty stop logid:u1:nbx_emr, "
                 "param:{100 2021-03-20 ListClusters emr.rg-a.t.example rg-a}, "
                 "requestId:e, resplen:150, stop pageno:3"));
}

TEST(FetchPagingTest, AmqpWalksEveryPageOfTheToken) {
  FetchFixture f;
  f.Route([](const Call& c) {
    const std::string token = Q(c, "NextToken");
    // The token is the number of the page it leads to: no token is page 1, and page 4 hands out
    // none.
    const int page = token.empty() ? 1 : std::stoi(token);
    const std::string next = page < 4 ? std::to_string(page + 1) : "";
    return Json(R"({"NextToken":")" + next + R"(","Data":{"Instances":[{"InstanceId":"amqp-)" +
                std::to_string(page) + R"("}]}})");
  });
  auto p = Param("nbx_amqp", "amqp.rg-a.t.example", "rg-a");
  EXPECT_EQ(fetchDescinfoUni(f.d.walk(), "nbx_amqp", p), std::nullopt);
  const auto calls = f.Of("ListInstances");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "GET");
  // The key of these instances is the id joined with the region by an underscore, not the id alone
  // as for memora above.
  for (auto key : {"amqp-1_rg-a", "amqp-4_rg-a"}) {
    EXPECT_NE(f.mc->stores.gCacheDescInfo.Load(key), nullptr) << key;
  }

  // A token that does not move ends the walk.
  FetchFixture g;
  g.Route([](const Call&) {
    return Json(R"({"NextToken":"same","Data":{"Instances":[{"InstanceId":"a"}]}})");
  });
  fetchDescinfoUni(g.d.walk(), "nbx_amqp", p);
  // The first answer hands out the token, the second request sends it and gets it again.
  EXPECT_EQ(g.Of("ListInstances").size(), 2u);
}

TEST(FetchPagingTest, ATokenHandedOutAgainEndsTheWalkAndKeepsItsPages) {
  // Tokens A, B, A: the third answer's token was seen before.
  const struct {
    const char* ns;
    const char* action;
    std::string (*answer)(const std::string& instance, const std::string& next);
  } cases[] = {
      {"nbx_amqp", "ListInstances",
       [](const std::string& id, const std::string& next) {
         return R"({"NextToken":")" + next + R"(","Data":{"Instances":[{"InstanceId":")" + id +
                R"("}]}})";
       }},
      {"nbx_alb", "ListLoadBalancers",
       [](const std::string& id, const std::string& next) {
         // The total must be far above three pages, or the limit would end the walk before the
         // repeated token is met.
         return R"({"TotalCount":1000,"NextToken":")" + next +
                R"(","LoadBalancers":[{"LoadBalancerId":")" + id + R"("}]})";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    FetchFixture f;
    f.Route([&c](const Call& call) {
      const std::string token = Q(call, "NextToken");
      if (token.empty()) return Json(c.answer("i-1", "A"));
      if (token == "A") return Json(c.answer("i-2", "B"));
      return Json(c.answer("i-3", "A"));
    });
    // Drops the first four characters, nbx_, so nbx_amqp gives amqp.rg-a.t.example.
    const std::string domain = std::string(c.ns).substr(4) + ".rg-a.t.example";
    auto p = Param(c.ns, domain, "rg-a");
    const auto err = fetchDescinfoUni(f.d.walk(), c.ns, p);
    EXPECT_TRUE(err.has_value());
    EXPECT_EQ(f.Of(c.action).size(), 3u);
    EXPECT_EQ(f.t.Count("ERROR "), 1u);
    EXPECT_TRUE(f.t.Logged(
        fmt::format("ERROR fetchDescinfoUniModeToken logid:u1:{}, param:{}, page token repeated: A",
                    c.ns, FormatParam(p))));
    EXPECT_FALSE(f.t.Logged("fetchDescinfoUniModeToken token empty stop"));
    // The page that repeats A is stored too: i-1, i-2 and i-3.
    EXPECT_EQ(f.mc->stores.gCacheDescInfo.Size(), 3u);
  }
}

TEST(FetchPagingTest, TokenModeEndsOnAnUndecodableAnswer) {
  FetchFixture f;
  f.Route([](const Call&) { return Json("", 202); });
  auto p = Param("nbx_alb", "alb.rg-a.t.example", "rg-a");
  auto err = fetchDescinfoUni(f.d.walk(), "nbx_alb", p);
  ASSERT_TRUE(err.has_value());
  // Three attempts as in page mode, but here the empty result goes on to the decoder, so the log
  // says decode fail and not content empty.
  EXPECT_EQ(f.Of("ListLoadBalancers").size(), 3u);
  EXPECT_TRUE(f.t.Logged("fetchDescinfoUniModeToken decode fail logid:u1:nbx_alb"));
}

TEST(FetchRequestTest, AnswerExcerptsAreLoggedOnOneLine) {
  FetchFixture f;
  f.Route([](const Call& c) {
    // The page request gets no JSON; the token walk an answer whose list does not decode.
    if (Q(c, "PageNumber") == "1") return Json("oops\r\nmore\n");
    return Json("{\"RequestId\":\"r\",\r\n\"LoadBalancers\":7}\n");
  });
  auto nas = Param("nbx_nas", "nas.rg-a.t.example", "rg-a");
  // A body that is not JSON is logged and dropped: the caller gets an empty string.
  EXPECT_EQ(fetchDescinfoByPage("l", "nbx_nas", "1", "100", *f.d.client, nas, f.t.app()), "");
  EXPECT_TRUE(f.t.Logged("ERROR fetchDescinfoByPage unmarshal fail logid:l:"));
  // CRLF and the lone line feed become one semicolon each.
  EXPECT_TRUE(f.t.Logged(", resp:oops;more;, time_usage:"));

  auto alb = Param("nbx_alb", "alb.rg-a.t.example", "rg-a");
  // This body is valid JSON, so it passes the page request and fails when the list, a 7, is
  // decoded.
  EXPECT_TRUE(fetchDescinfoUni(f.d.walk(), "nbx_alb", alb).has_value());
  EXPECT_TRUE(f.t.Logged("ERROR fetchDescinfoUniModeToken decode fail logid:u1:nbx_alb"));
  EXPECT_TRUE(f.t.Logged(" resp:{\"RequestId\":\"r\",;\"LoadBalancers\":7};"));
}

TEST(FetchRequestTest, RetryWrapperReturnsTheFirstBody) {
  FetchFixture f;
  std::atomic<int> n{0};
  // Two refused calls, then a good one on the third, which is the last attempt the wrapper makes.
  f.Route([&n](const Call&) { return ++n < 3 ? Json("{}", 202) : Json(R"({"RequestId":"ok"})"); });
  auto p = Param("nbx_nas", "nas.rg-a.t.example", "rg-a");
  p.pagesize = 100;
  EXPECT_EQ(fetchDescinfoByPageWrapper(f.d.walk(), "l", "nbx_nas", "1", p),
            R"({"RequestId":"ok"})");
  EXPECT_EQ(f.SleepsOf(kRetryPause), 2u);
  EXPECT_EQ(Q(f.Of("DescribeFileSystems")[0], "FileSystemType"), "all");
}

TEST(FetchRequestTest, PathStyleRequestsOfTheirNamespaces) {
  struct Case {
    std::string_view ns;
    std::string path;
    std::string pageSize;
    std::map<std::string, std::string> query;  // expected members
    std::vector<std::string> absent;
  };
  // These namespaces are asked by path, with their own parameter names for page and size. A page
  // size of 0 is sent as it is to nbx_k8s, whereas the kafka request above leaves PageSize out.
  const Case cases[] = {
      {"nbx_rocketmq",
       "/instances",
       "200",
       {{"pageNumber", "1"}, {"pageSize", "200"}, {"includeV4", "true"}, {"RegionId", "rg-a"}},
       {}},
      {"nbx_k8s",
       "/api/v1/clusters",
       "0",
       {{"page_number", "1"}, {"page_size", "0"}},
       {"PageSize"}},
      {"nbx_elasticsearch", "/openapi/instances", "100", {{"page", "1"}, {"size", "100"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ns));
    FetchFixture f;
    f.Route([](const Call&) {
      return http::Response{200, {{"X-Nbx-Request-Id", "hdr-1"}}, R"({"clusters":[]})"};
    });
    auto p = Param(c.ns, "svc.rg-a.t.example", c.ns == "nbx_k8s" ? "" : "rg-a");
    fetchDescinfoByPage("l", c.ns, "1", c.pageSize, *f.d.client, p, f.t.app());
    const auto calls = testing::Calls(f.fake);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "GET");
    EXPECT_EQ(calls[0].path, c.path);
    for (const auto& [k, v] : c.query) EXPECT_EQ(Q(calls[0], k), v) << k;
    for (const auto& k : c.absent) EXPECT_FALSE(calls[0].query.contains(k)) << k;
    bool json = false;
    for (const auto& [k, v] : calls[0].headers) {
      json |= k == "Content-Type" && v == "application/json;charset=utf-8";
    }
    EXPECT_TRUE(json);
    // Only the container service takes its request id from the header.
    EXPECT_EQ(f.t.Logged("requestId:hdr-1"), c.ns == "nbx_k8s");
  }
}

// A small cloud for the whole refresh: region lists and describe answers by action.
http::Response Cloud(const Call& c) {
  // rg-a and rg-b are there to be walked, rg-pop-1 and rg-retired-1 to be dropped on the way. A
  // request that matches nothing below gets an empty object.
  const std::string a = testing::Action(c);
  // The host is compared as well because two region lists share the action name.
  if (a == "DescribeRegions" && c.host == "vpc.t.example") {
    return Json(R"({"Regions":{"Region":[
      {"RegionId":"rg-a","RegionEndpoint":"vpc.rg-a.t.example"},
      {"RegionId":"rg-pop-1","RegionEndpoint":"vpc.rg-pop-1.t.example"},
      {"RegionId":"rg-retired-1","RegionEndpoint":"vpc.rg-retired-1.t.example"},
      {"RegionId":"rg-b","RegionEndpoint":"vpc.rg-b.t.example"}]}})");
  }
  if (a == "DescribeRegions" && c.host == "memora.t.example") {
    return Json(
        R"({"RegionIds":{"MemoraRegion":[{"RegionId":"rg-a","RegionEndpoint":"memora.rg-a.t.example"}]}})");
  }
  if (a == "DescribeNatGateways") {
    // The region asked for comes back in the id, so the store shows which regions were described.
    return Json(R"({"TotalCount":1,"NatGateways":{"NatGateway":[{"NatGatewayId":"ngw-)" +
                Q(c, "RegionId") + R"(","RegionId":")" + Q(c, "RegionId") + R"("}]}})");
  }
  if (a == "DescribeInstances") {
    return Json(
        R"({"TotalCount":1,"Instances":{"MemoraInstance":[{"InstanceId":"r-1","RegionId":"rg-a"}]}})");
  }
  if (c.path == "/regions")
    return Json(R"({"data":[{"regionId":"rg-x"},{"regionId":"rg-internet"}]})");
  if (c.path == "/instances") return Json(R"({"data":{"totalCount":0,"list":[]}})");
  return Json("{}");
}

TEST(FetchDescInfoTest, WalksTheRegionsOfTheListWithoutTheSkippedOnes) {
  FetchFixture f;
  f.Route(Cloud);
  config::ObvProduct prod;
  prod.namespace_ = "nbx_nat_gateway";
  fetchDescInfoWrapper(f.d.env, f.d.stores(), f.d.carriers, prod);
  const auto calls = f.Of("DescribeNatGateways");
  std::set<std::string> hosts;
  // A set, so that neither the order of the regions nor a repeated request matters.
  for (const auto& c : calls) hosts.insert(c.host);
  EXPECT_EQ(hosts, (std::set<std::string>{"vpc.rg-a.t.example", "vpc.rg-b.t.example"}));
  EXPECT_NE(f.mc->stores.gCacheDescInfo.Load("ngw-rg-b"), nullptr);
  EXPECT_TRUE(f.t.Logged("fetchDescInfoWrapper skip logid:u1:nbx_nat_gateway, region:rg-pop-1"));
  // The two unwanted regions go at different steps: rg-retired-1 is already missing from this map,
  // while rg-pop-1 is in it and is skipped, with a log line, during the walk.
  EXPECT_TRUE(
      f.t.Logged("fetchDescInfoWrapper logid:u1:nbx_nat_gateway, regionDomainMap:map[rg-a:"
                 "vpc.rg-a.t.example rg-b:vpc.rg-b.t.example rg-pop-1:"
                 "vpc.rg-pop-1.t.example]"));

  // rocketmq: empty endpoints come from the template; the internet pseudo-region is skipped.
  FetchFixture g;
  g.Route(Cloud);
  prod.namespace_ = "nbx_rocketmq";
  fetchDescInfoWrapper(g.d.env, g.d.stores(), g.d.carriers, prod);
  std::vector<std::string> listHosts;
  for (const auto& c : testing::Calls(g.fake)) {
    if (c.path == "/instances") listHosts.push_back(c.host);
  }
  EXPECT_EQ(listHosts, std::vector<std::string>{"rocketmq.rg-x.t.example"});
}

TEST(FetchDescInfoTest, GateAliasAndUndescribedNamespaces) {
  FetchFixture f;
  f.Route(Cloud);
  config::ObvProduct cobalt;
  cobalt.namespace_ = "nbx_cobalt";
  FetchDescInfo(f.d.env, f.d.stores(), f.d.carriers, cobalt);
  // The alias is resolved before the gate: nbx_cobalt is checked under the key of nbx_memora, so
  // both share one refresh time.
  EXPECT_TRUE(
      f.t.Logged("FetchDescInfo check local key:[u1:descinfo_updatekey:nbx_memora], "
                 "flag:[true], querytime:[1700000000]"));
  EXPECT_EQ(f.Of("DescribeInstances").size(), 1u);
  EXPECT_NE(f.mc->stores.gCacheDescInfo.Load("r-1"), nullptr);

  // Within 30 minutes nothing is described; after them again.
  FetchDescInfo(f.d.env, f.d.stores(), f.d.carriers, cobalt);
  // The first run set the refresh time, so the count stays at one.
  EXPECT_EQ(f.Of("DescribeInstances").size(), 1u);
  f.t.clock().Advance(std::chrono::minutes(30));
  FetchDescInfo(f.d.env, f.d.stores(), f.d.carriers, cobalt);
  EXPECT_EQ(f.Of("DescribeInstances").size(), 2u);

  FetchFixture g;
  config::ObvProduct host;
  host.namespace_ = "nbx_vmk_dashboard";
  FetchDescInfo(g.d.env, g.d.stores(), g.d.carriers, host);
  // No handler was set because no request may be made: the start and the end are logged, and the
  // gate is not even looked at.
  EXPECT_TRUE(g.fake.Requests().empty());
  EXPECT_TRUE(g.t.Logged("FetchDescInfo start at:"));
  EXPECT_TRUE(g.t.Logged("FetchDescInfo done time_usage"));
  EXPECT_FALSE(g.t.Logged("check local key"));
}

TEST(FetchDescInfoTest, NoRegionListDescribesOnceWithTheRowsEndpoint) {
  FetchFixture f;
  f.Route([](const Call&) { return Json(R"({"clusters":[{"cluster_id":"c-1"}]})"); });
  config::ObvProduct prod;
  prod.namespace_ = "nbx_k8s";
  fetchDescInfoWrapper(f.d.env, f.d.stores(), f.d.carriers, prod);
  std::vector<Call> lists;
  for (const auto& c : testing::Calls(f.fake)) {
    if (c.path == "/api/v1/clusters") lists.push_back(c);
  }
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].host, "cs.t.example");
  // No region list means one describe call with an empty region, and an empty region is left out
  // of the request.
  EXPECT_FALSE(lists[0].query.contains("RegionId"));
  EXPECT_NE(f.mc->stores.gCacheDescInfo.Load("c-1"), nullptr);
}

}  // namespace
}  // namespace obv::descinfo
