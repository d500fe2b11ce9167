// Replicas that share one configuration split its credentials: which replica this process is
// (the configuration's serverconf.shard, overridden by OBV_SHARD_INDEX / OBV_SHARD_COUNT, or the
// host name's trailing number as StatefulSet pods have it) and which credentials it runs
// (rendezvous hashing of account id and access key id: a replica added takes only the
// credentials it wins, about 1/(count+1) of them). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/config/obv_conf.h"
#include "utils/tools/error.h"

namespace obv::shard {

inline constexpr char kIndexEnv[] = "OBV_SHARD_INDEX";
inline constexpr char kCountEnv[] = "OBV_SHARD_COUNT";

struct Shard {
  int64_t index = 0;
  int64_t count = 1;
  std::string source;  // where index and count came from, for the start log and the check
  bool Sharded() const { return count > 1; }
};

// What a process is told from outside: the two variables (nullopt when unset) and its host name.
struct Surroundings {
  std::optional<std::string> index;
  std::optional<std::string> count;
  std::string host_name;
};
Surroundings FromProcess();

// OBV_SHARD_COUNT replaces the file's shard (index and count); its index is OBV_SHARD_INDEX or,
// without it, the host name's trailing number. OBV_SHARD_INDEX alone replaces the file's index.
// A count above 1 without any index takes the host name's number too. The error says which
// setting is wrong.
Result<Shard> Resolve(const config::ObvShard& conf, const Surroundings& env);

// The replica (0 .. count-1) that runs the credential of this account and access key.
int64_t OwnerOf(std::string_view account_id, std::string_view access_key_id, int64_t count);
inline bool Runs(const Shard& shard, std::string_view account_id, std::string_view key_id) {
  return !shard.Sharded() || OwnerOf(account_id, key_id, shard.count) == shard.index;
}

// The number that ends the first label of a host name: "obv-exporter-2" and
// "obv-exporter-2.obv.ns.svc" give 2; nullopt when there is none.
std::optional<int64_t> TrailingOrdinal(std::string_view host_name);

}  // namespace obv::shard
