#include "utils/config/conf_secrets.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <sstream>
#include <vector>

#include "utils/tools/ascii_case.h"

namespace obv::config {
namespace {

constexpr std::string_view kSecretKeys[] = {"access_secret", "sts_token", "redis_passwd",
                                            "password"};
// Keys whose value is a URL that may carry a password.
constexpr std::string_view kUrlKeys[] = {"http_proxy", "https_proxy", "endpoint", "redis_server"};
// Keys whose value is a mapping of names to secrets (the password hashes of the HTTP server).
constexpr std::string_view kSecretMapKeys[] = {"basic_auth_users"};
constexpr std::string_view kAllKeys[] = {"access_secret", "sts_token",    "redis_passwd",
                                         "password",      "http_proxy",   "https_proxy",
                                         "endpoint",      "redis_server", "basic_auth_users"};

enum class KeyKind { kNone, kSecret, kUrl, kSecretMap };

KeyKind KindOf(std::string_view key) {
  for (std::string_view k : kSecretMapKeys) {
    if (tools::EqualsIgnoreCase(key, k)) return KeyKind::kSecretMap;
  }
  for (std::string_view k : kSecretKeys) {
    if (tools::EqualsIgnoreCase(key, k)) return KeyKind::kSecret;
  }
  for (std::string_view k : kUrlKeys) {
    if (tools::EqualsIgnoreCase(key, k)) return KeyKind::kUrl;
  }
  return KeyKind::kNone;
}

bool IsEmptyValue(const YAML::Node& n) {
  return !n || n.IsNull() || (n.IsScalar() && n.Scalar().empty());
}

// Masks in place every value under a secret key of the mappings in node. seen holds the
// mappings and sequences already masked: an alias reaches its node again, possibly in a cycle.
void MaskTree(YAML::Node node, std::vector<YAML::Node>& seen) {
  if (!node.IsMap() && !node.IsSequence()) return;
  for (const auto& s : seen) {
    if (s.is(node)) return;
  }
  seen.push_back(node);
  if (node.IsSequence()) {
    for (YAML::Node item : node) MaskTree(item, seen);
    return;
  }
  for (auto kv : node) {
    YAML::Node value = kv.second;
    const KeyKind kind = kv.first.IsScalar() ? KindOf(kv.first.Scalar()) : KeyKind::kNone;
    if (kind == KeyKind::kSecret) {
      if (!IsEmptyValue(value)) value = std::string(kSecretMask);
    } else if (kind == KeyKind::kUrl && value.IsScalar()) {
      value = MaskUrlPassword(value.Scalar());
    } else if (kind == KeyKind::kSecretMap && value.IsMap()) {
      for (auto entry : value) {
        YAML::Node secret = entry.second;
        if (!IsEmptyValue(secret)) secret = std::string(kSecretMask);
      }
    } else if (kind == KeyKind::kSecretMap) {
      if (!IsEmptyValue(value)) value = std::string(kSecretMask);
    } else {
      MaskTree(kv.first, seen);
      MaskTree(value, seen);
    }
  }
}

// Receives the events of a parse and keeps none.
class IgnoreEvents final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The documents of text (a YAML::Exception when it is no YAML); nullopt when the parser stops
// moving on: for a document that begins with a stray ',' yaml-cpp hands out empty documents
// without end. Every real document takes at least one byte of the text.
std::optional<std::vector<YAML::Node>> LoadDocuments(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  IgnoreEvents ignore;
  for (size_t docs = 0; parser.HandleNextDocument(ignore);) {
    if (++docs > text.size() + 1) return std::nullopt;
  }
  return YAML::LoadAll(text);
}

size_t LineEnd(std::string_view text, size_t i) {
  const size_t end = text.find('\n', i);
  return end == std::string_view::npos ? text.size() : end;
}

size_t IndentAt(std::string_view text, size_t line_start) {
  size_t i = line_start;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i - line_start;
}

// The end of the value that starts at j, on the line that starts at line_start: a quoted value
// through its closing quote; any other to the end of its line and over the following lines that
// are indented deeper (a block scalar, a plain value folded over lines, a nested mapping).
size_t ValueEnd(std::string_view text, size_t line_start, size_t j) {
  if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
    const char quote = text[j];
    for (size_t k = j + 1; k < text.size(); ++k) {
      if (quote == '"' && text[k] == '\\') {
        ++k;
      } else if (text[k] == quote) {
        if (quote == '\'' && k + 1 < text.size() && text[k + 1] == '\'') {
          ++k;
        } else {
          return k + 1;
        }
      }
    }
    return text.size();
  }
  const size_t indent = IndentAt(text, line_start);
  size_t end = LineEnd(text, j);
  for (size_t next = end; next < text.size();) {
    const size_t start = next + 1;
    next = LineEnd(text, start);
    if (text.substr(start, next - start).find_first_not_of(" \t\r") == std::string_view::npos) {
      continue;  // a blank line belongs to the value only when a deeper line follows
    }
    if (IndentAt(text, start) <= indent) break;
    end = next;
  }
  return end;
}

// The kind of key that starts at i, followed by ':'; j is set to where its value starts.
KeyKind KeyAt(std::string_view text, size_t i, size_t& j) {
  if (i > 0) {
    const char c = text[i - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '{' && c != '[' && c != ',' &&
        c != '-' && c != '"' && c != '\'') {
      return KeyKind::kNone;
    }
  }
  for (std::string_view key : kAllKeys) {
    if (!tools::EqualsIgnoreCase(text.substr(i, key.size()), key)) continue;
    size_t k = i + key.size();
    if (k < text.size() && (text[k] == '"' || text[k] == '\'')) ++k;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k >= text.size() || text[k] != ':') continue;
    ++k;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    j = k;
    return KindOf(key);
  }
  return KeyKind::kNone;
}

std::string MaskUnparsed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    size_t j = 0;
    const KeyKind kind = KeyAt(text, i, j);
    if (kind == KeyKind::kNone) {
      ++i;
      continue;
    }
    const size_t nl = i == 0 ? std::string_view::npos : text.rfind('\n', i - 1);
    const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const size_t end = ValueEnd(text, line_start, j);
    const std::string_view value = text.substr(j, end - j);
    out.append(text.substr(copied, j - copied));
    if (kind == KeyKind::kUrl) {
      out += MaskUrlPassword(value);
    } else if (value.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      out.append(value);
    } else {
      if (value.front() == '\n' || value.front() == '\r') out += ' ';
      out.append(kSecretMask);
    }
    copied = i = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string MaskSecret(std::string_view value) {
  return value.empty() ? std::string() : std::string(kSecretMask);
}

ObvConf MaskSecrets(ObvConf conf) {
  const auto mask_credential = [](ObvCredential& c) {
    c.access_secret = MaskSecret(c.access_secret);
    c.sts_token = MaskSecret(c.sts_token);
  };
  mask_credential(conf.credential);
  for (auto& c : conf.credential_list) mask_credential(c);
  ObvServerconf& s = conf.serverconf;
  s.redis_passwd = MaskSecret(s.redis_passwd);
  s.redis_server = MaskUrlPassword(s.redis_server);
  s.http_proxy = MaskUrlPassword(s.http_proxy);
  s.https_proxy = MaskUrlPassword(s.https_proxy);
  conf.remote_prom.endpoint = MaskUrlPassword(conf.remote_prom.endpoint);
  conf.remote_prom.basic_auth.password = MaskSecret(conf.remote_prom.basic_auth.password);
  for (auto& [user, hash] : conf.web.basic_auth_users) hash = MaskSecret(hash);
  return conf;
}

std::string MaskConfSecrets(const std::string& text) {
  std::vector<YAML::Node> docs;
  try {
    auto loaded = LoadDocuments(text);
    if (!loaded) return MaskUnparsed(text);
    docs = std::move(*loaded);
  } catch (const YAML::Exception&) {
    return MaskUnparsed(text);
  }
  std::string out;
  std::vector<YAML::Node> seen;
  for (YAML::Node& doc : docs) {
    MaskTree(doc, seen);
    YAML::Emitter e;
    e << doc;
    if (!e.good()) return MaskUnparsed(text);
    if (!out.empty()) out += "\n---\n";
    out += e.c_str();
  }
  return out;
}

}  // namespace obv::config
