// What the fuzz targets share: the input as text, the check of a property, a runtime whose
// logger formats every line and drops it, and the built-in deployment profile.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "logs/log.h"
#include "utils/config/deployment_profile.h"
#include "utils/global_vars/runtime.h"

namespace obv::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first line (without its '\n') and the rest; no '\n': an empty first line.
inline std::pair<std::string_view, std::string_view> SplitFirstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {{}, text};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

// A property of the target that the input broke: reported and stopped like a crash.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

inline const Runtime& QuietRuntime() {
  static const Runtime rt = [] {
    auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    auto impl = std::make_shared<spdlog::logger>("fuzz", std::move(sink));
    impl->set_level(spdlog::level::trace);
    Runtime r;
    r.Logger = std::make_shared<logs::Logger>(std::move(impl), logs::Level::Trace);
    return r;
  }();
  return rt;
}

inline const config::DeploymentProfile& BuiltinProfile() {
  static const auto profile = *config::LoadDeploymentProfile("");
  return *profile;
}

}  // namespace obv::fuzz
