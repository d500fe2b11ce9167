// The descriptive items of the enrichment cache: one record per kind, each keyed by the value of
// its GetInstanceID(). Items are stored as immutable snapshots (std::shared_ptr<const T>); an
// update is load, copy, change, store. Plain data: safe to read from any number of tasks.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace obv::cache {

// What every cache item offers: its kind name and the key it is stored under.
template <typename T>
concept CacheItemIntf = requires(const T& item) {
  { T::kKind } -> std::convertible_to<std::string_view>;
  { item.GetInstanceID() } -> std::convertible_to<std::string_view>;
};

// A host that runs the monitoring agent.
struct HostInfoItem {
  static constexpr std::string_view kKind = "HostInfoItem";
  std::string InstanceID;
  std::string Region;
  std::string IPGroup;  // as stored: the one address chosen for the host
  std::string HostName;
  int64_t QueryTime = 0;
  std::map<std::string, std::string> ObvGroupInfo;  // monitor-group labels
  const std::string& GetInstanceID() const { return InstanceID; }
};

struct TagItem {
  std::string TKey;
  std::string TVal;
};

// The tags of one resource, in the order the tag service lists them.
struct TagInfoItem {
  static constexpr std::string_view kKind = "TagInfoItem";
  int64_t QueryTime = 0;
  std::string InstanceID;
  std::vector<TagItem> Tags;
  const std::string& GetInstanceID() const { return InstanceID; }
};

// One described instance; InstanceID is the lookup key its description writer chose.
struct DescInfoItem {
  static constexpr std::string_view kKind = "DescInfoItem";
  std::string InstanceID;
  std::string RegionID;
  std::string Desc;
  std::map<std::string, std::string> Extra;  // extra labels
  int64_t QueryTime = 0;
  std::string RMGID;
  std::string RMGName;
  const std::string& GetInstanceID() const { return InstanceID; }
};

// The resource group of one resource.
struct RMResourceItem {
  static constexpr std::string_view kKind = "RMResourceItem";
  std::string ResourceGroupName;
  std::string ResourceGroupID;
  std::string InstanceID;
  std::string Service;
  std::string ResourceType;
  std::string RegionID;
  std::string CreateDate;
  int64_t QueryTime = 0;
  const std::string& GetInstanceID() const { return InstanceID; }
};

// A site-monitoring task.
struct NetworkmonitorTaskItem {
  static constexpr std::string_view kKind = "NetworkmonitorTaskItem";
  std::string InstanceID;
  std::string Address;
  std::string TaskName;
  const std::string& GetInstanceID() const { return InstanceID; }
};

// A detection task.
struct DetectInfoItem {
  static constexpr std::string_view kKind = "DetectInfoItem";
  std::string InstanceID;
  std::string TaskType;
  std::string TaskName;
  std::string TaskTarget;
  std::string GroupId;
  std::string GroupName;
  const std::string& GetInstanceID() const { return InstanceID; }
};

}  // namespace obv::cache
