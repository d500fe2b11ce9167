/*
 * Turns a YAML profile into an immutable set of named lists, tables and values, whose lookups
 * answer an unknown name with an empty result instead of an error. LoadDeploymentProfile picks the
 * compiled-in text or a file and hands it to ParseDeploymentProfile, which checks the input
 * limits, reads the YAML, then finds and parses the carrier CSV. The first failure ends the load,
 * so a caller gets a complete profile or an error.
 */
#include "utils/config/deployment_profile.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "utils/config/conf_input.h"

namespace obv::embedded {
extern const std::string_view kBuiltinProfile;
}

namespace obv::config {

// Returns a reference into the profile, or to one shared empty list, so the result must not
// outlive the profile.
const std::vector<std::string>& DeploymentProfile::List(const std::string& name) const {
  static const std::vector<std::string> kEmpty;
  auto it = lists.find(name);
  return it == lists.end() ? kEmpty : it->second;
}

bool DeploymentProfile::InList(const std::string& name, const std::string& value) const {
  for (const auto& v : List(name)) {
    if (v == value) return true;
  }
  return false;
}

const std::map<std::string, std::string>& DeploymentProfile::Table(const std::string& name) const {
  static const std::map<std::string, std::string> kEmpty;
  auto it = tables.find(name);
  return it == tables.end() ? kEmpty : it->second;
}

std::string DeploymentProfile::Value(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

const std::string& BuiltinProfileText() {
  static const std::string text(embedded::kBuiltinProfile);
  return text;
}

namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  auto read = ReadConfInput(path);
  if (!read) return std::unexpected(read.error().error);
  return std::move(*read);
}

}  // namespace

Result<std::shared_ptr<const DeploymentProfile>> ParseDeploymentProfile(
    const std::string& text, const std::string& base_dir) {
  auto p = std::make_shared<DeploymentProfile>();
  std::string csv_path;
  // Has to run before YAML::Load, so that a text over the limits is refused before the YAML
  // library builds nodes from it.
  if (Status refused = CheckYamlInput(text)) return Fail("profile: " + refused->text());
  try {
    const YAML::Node root = YAML::Load(text);
    // An empty document passes and gives a profile with empty lists and the built-in carrier
    // table.
    if (root && !root.IsNull() && !root.IsMap())
      return Fail("profile: the document is not a mapping");
    if (auto n = root["default_region"]) p->default_region = n.as<std::string>("");
    if (auto n = root["export_hosts"]) {
      for (const auto& e : n) {
        p->export_hosts.push_back(ExportHostPair{e["name"].as<std::string>(""),
                                                 e["export"].as<std::string>(""),
                                                 e["api"].as<std::string>("")});
      }
    }
    if (auto n = root["values"]) {
      for (const auto& kv : n)
        p->values[kv.first.as<std::string>()] = kv.second.as<std::string>("");
    }
    if (auto n = root["lists"]) {
      for (const auto& kv : n) {
        // The entry is created even for a key without items; a key that is not plain text throws
        // and ends in the catch below.
        auto& list = p->lists[kv.first.as<std::string>()];
        for (const auto& item : kv.second) list.push_back(item.as<std::string>(""));
      }
    }
    if (auto n = root["tables"]) {
      for (const auto& kv : n) {
        auto& table = p->tables[kv.first.as<std::string>()];
        for (const auto& row : kv.second)
          table[row.first.as<std::string>()] = row.second.as<std::string>("");
      }
    }
    if (auto n = root["edgx_isp_csv"]) csv_path = n.as<std::string>("");
  } catch (const std::exception& e) {
    return Fail(fmt::format("profile: {}", e.what()));
  }

  std::string csv;
  if (csv_path.empty()) {
    csv = std::string(edgx::BuiltinEdgxIspCsv());
  } else {
    std::filesystem::path path(csv_path);
    // With base_dir "conf", "isp.csv" becomes "conf/isp.csv"; an absolute path, or an empty
    // base_dir, leaves the path as given.
    if (path.is_relative() && !base_dir.empty()) path = std::filesystem::path(base_dir) / path;
    auto read = ReadWholeFile(path.string());
    if (!read) return std::unexpected(read.error());
    csv = std::move(*read);
  }
  try {
    auto table = edgx::ParseEdgxIspCsv(csv);
    if (!table) return std::unexpected(table.error());
    p->edgx_isp = std::move(*table);
  } catch (const std::exception& e) {
    return Fail(
        fmt::format("profile: {}: {}", csv_path.empty() ? "edgx_isp_csv" : csv_path, e.what()));
  }
  // The pointer becomes one to const here; until this point nobody else holds the profile, so
  // filling it needs no lock.
  return std::shared_ptr<const DeploymentProfile>(std::move(p));
}

Result<std::shared_ptr<const DeploymentProfile>> LoadDeploymentProfile(const std::string& path) {
  if (path.empty()) return ParseDeploymentProfile(BuiltinProfileText(), "");
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  // The profile's own folder is the base for its CSV: "conf/a.yaml" gives "conf", while "a.yaml"
  // gives an empty base, so a relative CSV path is taken from the working directory.
  return ParseDeploymentProfile(*text, std::filesystem::path(path).parent_path().string());
}

}  // namespace obv::config
