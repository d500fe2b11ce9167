/*
 * Checks how monitored hosts are fetched page by page, given one address each, and then completed
 * with the names of their monitoring groups. The page fetch stores the hosts and collects some of
 * their ids; the group fetch takes those ids in chunks and adds names to hosts already in the
 * cache, so it has to run after the pages. The tests start with the pure choices of address and
 * group names, go on to the single requests with their retries, and end with the whole refresh.
 * Pauses are read from the test clock, so none of them takes real time.
 */
#include "metrics/hostinfo/host_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "metrics/cache/info_cache.h"
#include "support/account_fixture.h"

namespace obv::hostinfo {
namespace {

using namespace std::chrono_literals;
using testing::AccountFixture;
using testing::Json200;
using testing::QueryParam;

TEST(HostAddress, ChoiceTable) {
  struct Case {
    const char* list;
    const char* intranet;
    const char* internet;
    const char* plain;
  } cases[] = {
      {"192.168.1.5,10.0.0.8,47.1.2.3", "10.0.0.8", "47.1.2.3", "192.168.1.5"},
      {"47.1.2.3,8.8.8.8,172.16.0.1", "172.16.0.1", "47.1.2.3", "47.1.2.3"},
      {",,10.1.1.1", "10.1.1.1", "", "10.1.1.1"},
      {"", "", "", ""},
      {",,", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFirstIntranetIP(c.list), c.intranet) << c.list;
    EXPECT_EQ(GetFirstInternetIP(c.list), c.internet) << c.list;
    EXPECT_EQ(GetFirstIntxxnetIP(c.list), c.plain) << c.list;
  }
  testing::TestApp t;  // the built-in profile lists 9000000001..3 as intranet accounts
  const auto& profile = t.profile();
  const char* list = "192.168.1.5,10.0.0.8,47.1.2.3";
  // The account decides which choice applies: a listed intranet account gets the intranet address,
  // an empty account the internet address, and any other account simply the first entry.
  EXPECT_EQ(ChooseHostIP(list, "9000000002", profile), "10.0.0.8");
  EXPECT_EQ(ChooseHostIP(list, "", profile), "47.1.2.3");
  EXPECT_EQ(ChooseHostIP(list, "1234", profile), "192.168.1.5");
}

// Ids are ordered as numbers, so 9 comes before 10, which text order would reverse. Of the seven
// groups the five smallest ids stay, and g100 and g1000 fall away.
TEST(HostGroups, FiveNamesOfTheSmallestIds) {
  EXPECT_EQ(JoinGroupNames({{100, "g100"},
                            {9, "g9"},
                            {10, "g10"},
                            {7, "g7"},
                            {55, "g55"},
                            {3, "g3"},
                            {1000, "g1000"}}),
            "g3,g7,g9,g10,g55");
  EXPECT_EQ(JoinGroupNames({{2, "b"}}), "b");
  EXPECT_EQ(JoinGroupNames({{1, ""}, {2, ""}, {3, "c"}}), ",,c");  // empty names keep their place
  EXPECT_EQ(JoinGroupNames({}), "");
}

// Builds an answer for one page. An empty hosts text gives an empty Host list, which is still a
// success.
std::string HostsAnswer(int page_total, const std::string& hosts) {
  return R"({"RequestId":"H1","Code":200,"Success":true,"PageTotal":)" +
         std::to_string(page_total) + R"(,"Hosts":{"Host":[)" + hosts + "]}}";
}

TEST(FetchHostInfoInner, StoresHostsWithTheChosenAddressAndCollectsHostIds) {
  AccountFixture f;
  f.fake.PushResponse(200, HostsAnswer(4, R"(
    {"InstanceId":"i-1","Region":"rg-central-1","IpGroup":"192.168.1.5,47.1.2.3","HostName":"web-1"},
    {"InstanceId":"host-a","Region":"rg-east-1","IpGroup":"","HostName":"on-prem"})"));
  HostIdList ids;
  // Page 3 is requested, but the number returned is the PageTotal of the answer, 4.
  const auto [pages, err] =
      fetchHostInfoInner(f.env(), f.mc.stores.gCacheHostInfo, *f.client, "3", ids);
  EXPECT_EQ(pages, 4);
  EXPECT_FALSE(err);
  {
    // The id list carries its own mutex, and the ids are read under it here as well.
    tools::MutexLock lock(ids.mu);
    // Both hosts are stored, but only host-a is collected for the later group query; i-1 is not.
    EXPECT_EQ(ids.ids, std::vector<std::string>{"host-a"});
  }
  auto host = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheHostInfo, "i-1");
  ASSERT_TRUE(host);
  // Account 1234 is not an intranet account, so the first entry wins over the public 47.1.2.3.
  EXPECT_EQ(host->IPGroup, "192.168.1.5");
  EXPECT_EQ(host->HostName, "web-1");
  EXPECT_EQ(host->Region, "rg-central-1");
  EXPECT_EQ(host->QueryTime, 1700000000);
  auto other = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheHostInfo, "host-a");
  ASSERT_TRUE(other);
  // A host without addresses is still stored, with an empty address.
  EXPECT_EQ(other->IPGroup, "");
  const auto req = f.fake.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(testing::UrlHost(req.url), "monitor.nimbex.example");
  EXPECT_EQ(f.Sent(0, "Action"), "DescribeMonitoringAgentHosts");
  EXPECT_EQ(f.Sent(0, "Version"), "2019-01-01");
  EXPECT_EQ(f.Sent(0, "PageNumber"), "3");
  EXPECT_EQ(f.Sent(0, "PageSize"), "200");
  EXPECT_TRUE(f.t.Logged("INFO fetchHostInfoInner id:queryid:1234:1700000000:"));
  EXPECT_TRUE(f.t.Logged(", requestid:H1, output_len:[2], add hostlist cnt:1, time_usage:0"));
}

// Three attempts are made at most. Throttling pauses 500 ms and a status other than 200 pauses 100
// ms, so the first part succeeds on its third attempt after both pauses.
TEST(FetchHostInfoInner, RetriesWithThePausesOfEachFailure) {
  AccountFixture f;
  f.Throttle();
  f.fake.PushResponse(202, "{}");
  f.fake.PushResponse(200, HostsAnswer(1, ""));
  HostIdList ids;
  auto [pages, err] = fetchHostInfoInner(f.env(), f.mc.stores.gCacheHostInfo, *f.client, "1", ids);
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(f.t.clock().Sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 100ms}));
  EXPECT_TRUE(f.t.Logged("ERROR fetchHostInfoInner request fail id:queryid:1234:"));
  EXPECT_TRUE(f.t.Logged("ERROR fetchHostInfoInner throttling error, retry id:queryid:1234:"));
  EXPECT_TRUE(f.t.Logged("ERROR fetchHostInfoInner http status not 200, id:queryid:1234:"));

  AccountFixture g;
  // An InstanceId that is a number makes the decoding of the whole answer fail, not just of that
  // host.
  g.fake.PushResponse(200, R"({"Hosts":{"Host":[{"InstanceId":5}]}})");
  g.fake.PushResponse(200, "oops\r\nmore\n");
  g.fake.PushResponse(203, "{}");
  // Never requested: the third failure ends the attempts before this good answer is reached.
  g.fake.PushResponse(200, HostsAnswer(1, ""));
  std::tie(pages, err) =
      fetchHostInfoInner(g.env(), g.mc.stores.gCacheHostInfo, *g.client, "1", ids);
  EXPECT_EQ(pages, -1);
  ASSERT_TRUE(err);
  // The error returned is that of the last attempt, not of the two decoding failures before it.
  EXPECT_EQ(err->text(), "httpstatus not 200");
  EXPECT_EQ(g.SentCount(), 3u);
  // Only the 203 answer pauses, even though no attempt follows it. The two decoding failures are
  // retried at once.
  EXPECT_EQ(g.t.clock().Sleeps(), (std::vector<std::chrono::nanoseconds>{100ms}));
  EXPECT_TRUE(g.t.Logged("ERROR fetchHostInfoInner unmarshal fail, id:queryid:1234:"));
  EXPECT_TRUE(g.t.Logged("respString:oops;more;"));
}

TEST(FetchHostObvGroupInfoInner, JoinsTheGroupNamesIntoTheStoredHosts) {
  AccountFixture f;
  // The hosts must be in the cache beforehand, because the group fetch only completes stored
  // hosts. host-unknown is asked for below but not stored here, and it must still be absent
  // afterwards.
  for (const char* id : {"host-a", "host-b", "host-c"}) {
    metrics::gCacheUniInfoStore(f.mc.stores.gCacheHostInfo, id,
                                cache::HostInfoItem{id, "rg-1", "10.0.0.1", id, 1, {}});
  }
  std::string groups;
  // Seven groups in no order, for one host. Sorted by number, the first five are 4, 8, 9, 11 and
  // 12, so g70 and g300 are left out.
  for (int gid : {70, 9, 12, 300, 4, 11, 8}) {
    groups += fmt::format(
        R"({{"GroupId":{},"GroupName":"g{}","InstanceId":"host-a","Product":"vmk"}},)", gid, gid);
  }
  // Comes last without a comma, since each entry from the loop ends with one.
  groups += R"({"GroupId":5,"GroupName":"solo","InstanceId":"host-b"})";
  f.fake.PushResponse(
      200, R"({"RequestId":"G1","Code":200,"Success":true,"GroupList":[)" + groups + "]}");
  EXPECT_FALSE(fetchHostObvGroupInfoInner(f.t.app(), f.mc.stores.gCacheHostInfo, *f.client, "lid",
                                          {"host-a", "host-b", "host-c", "host-unknown"}));
  auto a = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheHostInfo, "host-a");
  EXPECT_EQ(a->ObvGroupInfo,
            (std::map<std::string, std::string>{{"__obv_group_names__", "g4,g8,g9,g11,g12"}}));
  // Adding the names must leave the other fields of the stored host as they were.
  EXPECT_EQ(a->IPGroup, "10.0.0.1");
  auto b = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheHostInfo, "host-b");
  EXPECT_EQ(b->ObvGroupInfo.at("__obv_group_names__"), "solo");
  auto c = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheHostInfo, "host-c");
  // A host without groups gets no entry at all, rather than an entry with an empty name list.
  EXPECT_TRUE(c->ObvGroupInfo.empty());
  EXPECT_FALSE(metrics::gCacheUniInfoLoad(f.mc.stores.gCacheHostInfo, "host-unknown"));
  const auto req = f.fake.Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(f.Sent(0, "Action"), "DescribeMonitorGroupByInstance");
  EXPECT_EQ(f.Sent(0, "InstanceIds.1"), "host-a");
  EXPECT_EQ(f.Sent(0, "InstanceIds.4"), "host-unknown");
  // The ids are numbered from 1 without gaps, so four hosts end at InstanceIds.4.
  EXPECT_EQ(f.Sent(0, "InstanceIds.5"), "<absent>");
  // Counts the group entries of the answer, seven for host-a and one for host-b, not the hosts.
  EXPECT_TRUE(f.t.Logged("INFO fetchHostObvGroupInfoInner id:lid, requestid:G1, output_len:[8]"));

  AccountFixture g;
  for (int i = 0; i < 3; ++i) g.Throttle();
  const auto err = fetchHostObvGroupInfoInner(g.t.app(), g.mc.stores.gCacheHostInfo, *g.client,
                                              "lid", {"host-a"});
  ASSERT_TRUE(err);
  // The pause also follows the third and last attempt, so there are three pauses for three
  // requests.
  EXPECT_EQ(g.t.clock().Sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 500ms, 500ms}));
  EXPECT_TRUE(g.t.Logged("ERROR fetchHostObvGroupInfoInner throttling error, retry id:lid"));
}

TEST(FetchHostObvGroupInfoWrapper, ChunksOfAHundredOnFifteenWorkers) {
  AccountFixture f;
  std::mutex mu;
  std::vector<size_t> sizes;
  f.fake.SetHandler([&](const http::Request& r) -> testing::FakeTransport::Reply {
    // Counts the ids of one request by walking up from InstanceIds.1 to the first missing number.
    size_t n = 0;
    while (QueryParam(r.url, "InstanceIds." + std::to_string(n + 1)) != "<absent>") ++n;
    // The handler can be called by several workers at once, so the shared vector needs the lock.
    std::lock_guard lock(mu);
    sizes.push_back(n);
    return Json200(R"({"GroupList":[]})");
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(fmt::format("host-{}", i));
  fetchHostObvGroupInfoWrapper(f.env(), f.mc.stores.gCacheHostInfo, *f.client, ids);
  // The workers finish in no fixed order, so the sizes are sorted before comparing: 250 ids make
  // two chunks of 100 and a rest of 50. Reading them without the lock relies on the wrapper
  // returning only after its workers have ended.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 100, 100}));
  // Every worker logs this line when it finds no chunk left, including those that never got one,
  // as three chunks cannot occupy fifteen workers.
  for (int w = 0; w < 15; ++w) {
    EXPECT_TRUE(f.t.Logged(fmt::format(
        "INFO fetchHostObvGroupInfoWrapper routineid:{}, logid:query_host_obv_group:1234:{} no "
        "more data",
        w, w)));
  }
  fetchHostObvGroupInfoWrapper(f.env(), f.mc.stores.gCacheHostInfo, *f.client, {});
  EXPECT_TRUE(f.t.Logged("INFO fetchHostObvGroupInfoWrapper hostidlist empty"));
}

TEST(FetchHostInfo, AllPagesThenTheGroupsOfTheHostIds) {
  AccountFixture f;
  // One handler serves both kinds of request and tells them apart by Action. For hosts it builds
  // the ids from the page number, so page 2 brings host-p2 and i-2.
  f.fake.SetHandler([](const http::Request& r) -> testing::FakeTransport::Reply {
    if (QueryParam(r.url, "Action") == "DescribeMonitorGroupByInstance") {
      return Json200(R"({"GroupList":[{"GroupId":2,"GroupName":"db","InstanceId":"host-p2"},
        {"GroupId":1,"GroupName":"web","InstanceId":"host-p2"}]})");
    }
    const auto page = QueryParam(r.url, "PageNumber");
    return Json200(HostsAnswer(3, R"({"InstanceId":"host-p)" + page + R"(","IpGroup":"10.0.0.)" +
                                      page + R"("},{"InstanceId":"i-)" + page + R"("})"));
  });
  config::ObvProduct p;
  p.namespace_ = "nbx_vmk_dashboard";
  FetchHostInfo(f.env(), f.mc.stores.gCacheHostInfo, p);
  for (const char* id : {"host-p1", "host-p2", "host-p3", "i-1", "i-2", "i-3"}) {
    EXPECT_TRUE(metrics::gCacheUniInfoLoad(f.mc.stores.gCacheHostInfo, id)) << id;
  }
  auto h = metrics::gCacheUniInfoLoad(f.mc.stores.gCacheHostInfo, "host-p2");
  // The answer lists db first, but web has the smaller group id and therefore leads.
  EXPECT_EQ(h->ObvGroupInfo.at("__obv_group_names__"), "web,db");
  // The ids of all three pages are gathered first and fit into one chunk, so a single group
  // request is enough.
  EXPECT_EQ(f.SentAction("DescribeMonitorGroupByInstance").size(), 1u);
  EXPECT_TRUE(f.t.Logged("INFO fetchHostInfoWrapper firtfetch succ totalpage:3"));
  EXPECT_TRUE(f.t.Logged("INFO fetchHostInfoWrapper host count:3"));
  EXPECT_TRUE(
      f.t.Logged("INFO FetchHostInfo check local key:[1234:hostinfo_updatekey], flag:[true]"));
  // The refresh leaves its time under the same key that it checks beforehand.
  EXPECT_EQ(f.mc.updates.Last("1234:hostinfo_updatekey"), 1700000000);

  // Another product makes no call.
  const size_t sent = f.SentCount();
  p.namespace_ = "nbx_memora";
  // The clock is two hours past the recorded update before the second call, and still no request
  // may go out.
  f.t.clock().Advance(2h);
  FetchHostInfo(f.env(), f.mc.stores.gCacheHostInfo, p);
  EXPECT_EQ(f.SentCount(), sent);
}

// A page total of 0 counts as a failed first page even though the request itself had no error,
// hence the <nil> in the log. Neither further pages nor groups are requested, but the closing time
// line is still written.
TEST(FetchHostInfo, AFirstPageWithoutPagesEndsTheRefresh) {
  AccountFixture f;
  f.fake.PushResponse(200, HostsAnswer(0, ""));
  fetchHostInfoWrapper(f.env(), f.mc.stores.gCacheHostInfo);
  EXPECT_EQ(f.SentCount(), 1u);
  EXPECT_TRUE(f.t.Logged("ERROR fetchHostInfoWrapper firtfetch fail totalpage:0, err:<nil>"));
  EXPECT_TRUE(f.t.Logged("INFO fetchHostInfoWrapper time_usage "));
}

}  // namespace
}  // namespace obv::hostinfo
