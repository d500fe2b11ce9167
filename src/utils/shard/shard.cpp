/*
 * Works out which replica this process is and which replica owns a credential. Resolve turns the
 * configuration and what FromProcess gathered into a checked Shard, noting beside each number the
 * setting it came from so that errors and the source text can name it. OwnerOf depends on its
 * arguments alone, so replicas agree on owners without talking as long as they use the same count.
 */
#include "utils/shard/shard.h"

#include <fmt/format.h>

#include <cstdlib>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "utils/tools/host_name.h"
#include "utils/tools/parse_int.h"

namespace obv::shard {
namespace {

// A variable set to nothing gives an empty string, not nullopt, so Resolve still takes it as an
// override.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<int64_t> Number(const std::string& text, const char* what) {
  auto v = tools::ParseInt(text, 32);
  if (!v) return Fail(fmt::format("{} \"{}\" is not a whole number", what, text));
  return *v;
}

}  // namespace

Surroundings FromProcess() { return {Env(kIndexEnv), Env(kCountEnv), tools::HostName()}; }

std::optional<int64_t> TrailingOrdinal(std::string_view host_name) {
  const std::string_view label = host_name.substr(0, host_name.find('.'));
  // "obv-exporter-12.obv" has the label "obv-exporter-12"; digits steps back from 15 to 13,
  // leaving "12".
  size_t digits = label.size();
  while (digits > 0 && label[digits - 1] >= '0' && label[digits - 1] <= '9') --digits;
  const std::string_view number = label.substr(digits);
  if (number.empty()) return std::nullopt;
  auto value = tools::ParseInt(number, 32);
  if (!value) return std::nullopt;  // too large for a replica number
  return *value;
}

Result<Shard> Resolve(const config::ObvShard& conf, const Surroundings& env) {
  Shard s;
  std::string count_from = "serverconf.shard.count";
  int64_t count = conf.count;
  std::optional<int64_t> index;
  std::string index_from;
  // The file's index is not read in this branch, so it is never paired with a count from the
  // environment.
  if (env.count) {
    auto n = Number(*env.count, kCountEnv);
    if (!n) return std::unexpected(n.error());
    count = *n;
    count_from = kCountEnv;
    if (count < 1) return Fail(fmt::format("{} {} is below 1", kCountEnv, count));
  } else {
    if (count < 0) return Fail(fmt::format("serverconf.shard.count {} is negative", count));
    if (count == 0) count = 1;
    // -1 means unset: index stays empty, and a count above 1 then needs the variable or the host
    // name.
    if (conf.index >= 0) {
      index = conf.index;
      index_from = "serverconf.shard.index";
    } else if (conf.index != -1) {
      return Fail(fmt::format("serverconf.shard.index {} is negative", conf.index));
    }
  }
  if (env.index) {
    auto n = Number(*env.index, kIndexEnv);
    if (!n) return std::unexpected(n.error());
    index = *n;
    index_from = kIndexEnv;
  }
  if (!index && count > 1) {
    index = TrailingOrdinal(env.host_name);
    if (!index) {
      return Fail(fmt::format(
          "{} is {} without {}, and the host name \"{}\" does not end in a replica number",
          count_from, count, kIndexEnv, env.host_name));
    }
    index_from = fmt::format("host name {}", env.host_name);
  }
  s.count = count;
  s.index = index.value_or(0);
  // With count 3, a host name ending in 3 fails here: indexes run from 0 to 2.
  if (s.index < 0 || s.index >= count) {
    return Fail(fmt::format("shard index {} (from {}) is not below the shard count {} (from {})",
                            s.index, index_from, count, count_from));
  }
  s.source = index_from.empty()
                 ? count_from
                 : fmt::format("index from {}, count from {}", index_from, count_from);
  return s;
}

int64_t OwnerOf(std::string_view account_id, std::string_view access_key_id, int64_t count) {
  // The identity is hashed once per replica with the replica number as seed; the highest wins.
  std::string identity;
  identity.reserve(account_id.size() + 1 + access_key_id.size());
  // The separator keeps "ab" with "c" apart from "a" with "bc".
  identity.append(account_id).push_back('\n');
  identity.append(access_key_id);
  int64_t owner = 0;
  uint64_t best = 0;
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t score =
        XXH3_64bits_withSeed(identity.data(), identity.size(), static_cast<uint64_t>(i));
    // The first replica sets the mark even with a score of 0; on a tie the lower number stays.
    if (i == 0 || score > best) {
      best = score;
      owner = i;
    }
  }
  return owner;
}

}  // namespace obv::shard
