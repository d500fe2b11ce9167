// The monitoring service's host and monitor-group answer decoders, on the same body, then the
// address choice and the group-name label the host refresh makes of what they decoded.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "metrics/hostinfo/host_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace obv;
  const std::string_view body = fuzz::Text(data, size);
  if (auto hosts = hostinfo::DecodeHosts(body)) {
    for (const auto& h : hosts->hosts) {
      for (const std::string user : {"", "1234"}) {
        hostinfo::ChooseHostIP(h.IPGroup, user, fuzz::BuiltinProfile());
      }
      hostinfo::GetFirstIntranetIP(h.IPGroup);
      hostinfo::GetFirstInternetIP(h.IPGroup);
    }
  }
  if (auto groups = hostinfo::DecodeGroups(body)) {
    std::map<std::string, std::map<int64_t, std::string>> byHost;
    for (const auto& g : groups->groups) byHost[g.InstanceId].emplace(g.GroupId, g.GroupName);
    for (const auto& [host, names] : byHost) hostinfo::JoinGroupNames(names);
  }
  return 0;
}
