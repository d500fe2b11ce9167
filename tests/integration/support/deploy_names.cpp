#include "deploy_names.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace obv::it {
namespace {

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

bool IsOurs(std::string_view name) {
  return name.starts_with("obv_") || name.starts_with("process_");
}

// Index just past the quoted text that starts at i (backslash escapes inside " and ').
size_t SkipQuoted(std::string_view s, size_t i) {
  const char quote = s[i++];
  while (i < s.size() && s[i] != quote) {
    if (s[i] == '\\' && quote != '`') ++i;
    ++i;
  }
  return i < s.size() ? i + 1 : s.size();
}

// Index just past the bracket closing the one at i; quoted text inside does not count.
size_t SkipBracketed(std::string_view s, size_t i, char open, char close) {
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'' || c == '`') {
      i = SkipQuoted(s, i);
      continue;
    }
    if (c == open) ++depth;
    if (c == close && --depth == 0) return i + 1;
    ++i;
  }
  return s.size();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Expressions of a Grafana dashboard: every "expr" string and every "query" (a string or an
// object holding one), wherever they are in the model.
void CollectDashboardExpressions(const nlohmann::json& node, std::vector<std::string>& out) {
  if (node.is_array()) {
    for (const auto& item : node) CollectDashboardExpressions(item, out);
    return;
  }
  if (!node.is_object()) return;
  for (const auto& [key, value] : node.items()) {
    if ((key == "expr" || key == "query") && value.is_string()) {
      out.push_back(value.get<std::string>());
    } else {
      CollectDashboardExpressions(value, out);
    }
  }
}

}  // namespace

std::set<std::string> MetricNamesInExpression(std::string_view expr) {
  std::set<std::string> names;
  size_t i = 0;
  while (i < expr.size()) {
    const char c = expr[i];
    if (c == '"' || c == '\'' || c == '`') {
      i = SkipQuoted(expr, i);
    } else if (c == '#') {  // comment to the end of the line
      while (i < expr.size() && expr[i] != '\n') ++i;
    } else if (c == '{') {  // label matchers
      i = SkipBracketed(expr, i, '{', '}');
    } else if (c == '[') {  // range or subquery
      i = SkipBracketed(expr, i, '[', ']');
    } else if (c == '$') {  // Grafana variable: $name or ${name}
      ++i;
      if (i < expr.size() && expr[i] == '{') {
        i = SkipBracketed(expr, i, '{', '}');
      } else {
        while (i < expr.size() && IsNameChar(expr[i])) ++i;
      }
    } else if (c >= '0' && c <= '9') {  // number or duration: 0.95, 1e3, 5m
      while (i < expr.size() && (IsNameChar(expr[i]) || expr[i] == '.')) ++i;
    } else if (IsNameStart(c)) {
      const size_t start = i;
      while (i < expr.size() && IsNameChar(expr[i])) ++i;
      const std::string_view word = expr.substr(start, i - start);
      if (word == "by" || word == "without" || word == "on" || word == "ignoring" ||
          word == "group_left" || word == "group_right") {
        // Their parenthesised list holds label names.
        size_t j = i;
        while (j < expr.size() && (expr[j] == ' ' || expr[j] == '\t' || expr[j] == '\n')) ++j;
        if (j < expr.size() && expr[j] == '(') i = SkipBracketed(expr, j, '(', ')');
      } else if (IsOurs(word)) {
        names.emplace(word);
      }
    } else {
      ++i;
    }
  }
  return names;
}

std::set<std::string> MetricNamesInDeployFiles(const std::string& repo_root) {
  std::vector<std::string> expressions;

  const std::string dashboard_path = repo_root + "/deploy/grafana/obv-exporter.json";
  const auto dashboard =
      nlohmann::json::parse(ReadFile(dashboard_path), nullptr, /*allow_exceptions=*/false);
  if (dashboard.is_discarded()) throw std::runtime_error(dashboard_path + ": not valid JSON");
  CollectDashboardExpressions(dashboard, expressions);

  const std::string rules_path = repo_root + "/deploy/prometheus/alerts.yml";
  try {
    const YAML::Node rules = YAML::Load(ReadFile(rules_path));
    const YAML::Node groups = rules["groups"];
    if (!groups || !groups.IsSequence()) throw std::runtime_error(rules_path + ": no groups");
    for (const auto& group : groups) {
      const YAML::Node list = group["rules"];
      if (!list || !list.IsSequence()) continue;
      for (const auto& rule : list) {
        if (rule["expr"]) expressions.push_back(rule["expr"].as<std::string>());
      }
    }
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(rules_path + ": " + e.what());
  }

  std::set<std::string> names;
  for (const auto& expr : expressions) names.merge(MetricNamesInExpression(expr));
  return names;
}

std::vector<std::string> NamesMissingFrom(const std::set<std::string>& names,
                                          const std::string& exposition_text) {
  std::set<std::string, std::less<>> exposed;
  std::istringstream lines(exposition_text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const size_t end = line.find_first_of("{ \t\r", start);
    exposed.emplace(line.substr(start, end == std::string::npos ? end : end - start));
  }
  std::vector<std::string> missing;
  for (const auto& name : names) {
    if (!exposed.contains(name)) missing.push_back(name);
  }
  return missing;
}

}  // namespace obv::it
