/*
 * Checks how a replica finds its shard and which credentials it then runs. Resolve combines the
 * config file, the environment and the host name into an index and a count, or an error that names
 * the source of the bad value. OwnerOf maps an account and key to one index below the count, and
 * Runs compares that owner with the replica's own index. The mapping tests use made-up but fixed
 * identities, so their results repeat from run to run.
 */
#include "utils/shard/shard.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace obv::shard {
namespace {

TEST(Shard, ResolvesFromFileEnvironmentAndHostName) {
  // The three env fields are the index, the count and the host name. For example, the file says
  // {1, 2}, the environment gives only the count 4 and the host is obv-3.obv.svc: the result is
  // index 3 of 4, and the file's index 1 is not used.
  const struct {
    std::string name;
    config::ObvShard conf;
    Surroundings env;
    int64_t index, count;  // expected; count 0: an error containing `error`
    std::string error;
  } cases[] = {
      {"nothing set: one replica", {}, {{}, {}, "box-7"}, 0, 1, ""},
      {"file", {1, 3}, {{}, {}, "box"}, 1, 3, ""},
      {"file count of one ignores the host name", {-1, 1}, {{}, {}, "box-7"}, 0, 1, ""},
      {"file count without index: host name", {-1, 3}, {{}, {}, "obv-exporter-2"}, 2, 3, ""},
      {"environment count replaces the file's shard", {1, 2}, {{}, "4", "obv-3.obv.svc"}, 3, 4, ""},
      {"environment index and count", {1, 2}, {"0", "3", "box-2"}, 0, 3, ""},
      {"environment index with the file's count", {1, 3}, {"2", {}, "box"}, 2, 3, ""},
      {"environment count of one", {}, {{}, "1", "box"}, 0, 1, ""},
      {"no number in the host name",
       {},
       {{}, "3", "exporter"},
       0,
       0,
       "OBV_SHARD_COUNT is 3 without OBV_SHARD_INDEX, and the host name \"exporter\""},
      {"ordinal beyond the count",
       {},
       {{}, "3", "obv-exporter-3"},
       0,
       0,
       "shard index 3 (from host name obv-exporter-3) is not below the shard count 3"},
      {"index beyond the file's count",
       {5, 2},
       {{}, {}, "box"},
       0,
       0,
       "shard index 5 (from serverconf.shard.index) is not below"},
      {"count not a number",
       {},
       {{}, "three", "box-1"},
       0,
       0,
       "OBV_SHARD_COUNT \"three\" is not a whole number"},
      {"index not a number", {}, {"1 ", "3", "box-1"}, 0, 0, "OBV_SHARD_INDEX \"1 \""},
      {"zero count from the environment", {}, {{}, "0", "box-1"}, 0, 0, "below 1"},
      {"negative count in the file", {-1, -2}, {{}, {}, "box-1"}, 0, 0, "is negative"},
      {"negative index in the file", {-3, 2}, {{}, {}, "box-1"}, 0, 0, "is negative"},
      {"negative index from the environment", {}, {"-1", "2", "box-1"}, 0, 0, "not below"},
  };
  for (const auto& c : cases) {
    const auto got = Resolve(c.conf, c.env);
    // Zero can mark the failing cases because a resolved count is at least 1: a count of 0 from
    // the environment is itself an error.
    if (c.count == 0) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos)
          << c.name << ": " << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->index, c.index) << c.name;
    EXPECT_EQ(got->count, c.count) << c.name;
  }
}

// Only the part before the first dot is looked at: obv-1.obv.monitoring... gives 1, while
// host.example-3 gives nothing because "host" ends in no digit. A hyphen is not needed, leading
// zeros are dropped (web07 is 7), and an eleven-digit number is refused.
TEST(Shard, TrailingOrdinalOfTheHostName) {
  const std::map<std::string, std::optional<int64_t>> cases = {
      {"obv-exporter-0", 0},
      {"obv-exporter-12", 12},
      {"web07", 7},
      {"obv-1.obv.monitoring.svc.cluster.local", 1},
      {"obv-exporter", std::nullopt},
      {"", std::nullopt},
      {"host.example-3", std::nullopt},
      {"n-12345678901", std::nullopt}};
  for (const auto& [host, want] : cases) EXPECT_EQ(TrailingOrdinal(host), want) << host;
}

std::vector<std::pair<std::string, std::string>> Identities(int n) {
  std::vector<std::pair<std::string, std::string>> ids;
  for (int i = 0; i < n; ++i)
    ids.emplace_back(std::to_string(1000000000 + i * 7919), "AKID" + std::to_string(i));
  return ids;
}

// Adding a replica moves only what the new replica wins, about 1/(N+1) of the credentials, and
// every replica gets a fair share.
TEST(Shard, RendezvousSpreadsEvenlyAndMovesLittle) {
  const auto ids = Identities(2000);
  for (int64_t n = 1; n <= 8; ++n) {
    // One slot per replica after the growth: the new owner can be any index from 0 to n.
    std::vector<int> load(n + 1);
    int moved = 0;
    for (const auto& [account, key] : ids) {
      const int64_t before = OwnerOf(account, key, n);
      const int64_t after = OwnerOf(account, key, n + 1);
      ASSERT_GE(before, 0);
      ASSERT_LT(before, n);
      if (after != before) {
        // Indexes start at 0, so the replica added to n others has index n. A changed owner must
        // be that one.
        EXPECT_EQ(after, n) << "a credential moved between old replicas";
        ++moved;
      }
      ++load[after];
    }
    // For n = 1 this is 2000 / 2 = 1000, with 200 allowed either way; for n = 8 it is 2000 / 9,
    // about 222, with about 44 allowed.
    const double expected = static_cast<double>(ids.size()) / static_cast<double>(n + 1);
    EXPECT_NEAR(moved, expected, expected * 0.2) << n << " -> " << n + 1;
    for (int64_t i = 0; i <= n; ++i) EXPECT_NEAR(load[i], expected, expected * 0.2) << i;
  }
}

// Replicas of different builds must agree on who runs what: the mapping is part of the format.
TEST(Shard, OwnersAreStable) {
  const std::vector<int64_t> owners3 = {
      OwnerOf("1000000001", "AKID1", 3), OwnerOf("1000000002", "AKID2", 3),
      OwnerOf("1000000003", "AKID3", 3), OwnerOf("1000000004", "AKID4", 3)};
  EXPECT_EQ(owners3, (std::vector<int64_t>{2, 1, 1, 1}));
  // The identity is the pair: the same account with another key may fall elsewhere, and the
  // separator keeps "12"+"3" apart from "1"+"23".
  EXPECT_EQ(OwnerOf("1", "23", 1), 0);
  // Moving the first letter of the key to the end of the account leaves the joined text the same.
  // If only the joined text were hashed, differ would be 0. One difference is enough, as two pairs
  // may share one of five shards by chance.
  int differ = 0;
  for (const auto& [account, key] : Identities(50))
    differ += OwnerOf(account + key.substr(0, 1), key.substr(1), 5) != OwnerOf(account, key, 5);
  EXPECT_GT(differ, 0);
}

TEST(Shard, RunsEverythingWhenNotSharded) {
  // A default Shard runs any credential; a shard of two runs just those whose owner is its index.
  EXPECT_TRUE(Runs(Shard{}, "any", "key"));
  const Shard two{1, 2, ""};
  EXPECT_EQ(Runs(two, "a", "k"), OwnerOf("a", "k", 2) == 1);
}

}  // namespace
}  // namespace obv::shard
