// The progress file on any bytes: restored, saved with one cursor of our own, restored again.
// The saved file must be one JSON object of text members, and the second restore must give
// back exactly the cursors of the first plus our own.
#include <simdjson.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "metrics/progress/savepoint.h"

namespace {

using namespace obv;

const std::string& Dir() {
  static const std::string dir =
      (std::filesystem::temp_directory_path() / ("obv-progress-fuzz-" + std::to_string(::getpid())))
          .string();
  return dir;
}

std::map<std::string, std::string> Entries(const metrics::CursorMap& cursors) {
  std::map<std::string, std::string> out;
  cursors.Range([&](std::string_view k, const std::string& v) { out.emplace(k, v); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  std::error_code ec;
  std::filesystem::remove_all(Dir(), ec);
  std::filesystem::create_directories(Dir());
  const std::string path = metrics::ProgressFilePath(Dir());
  std::ofstream(path, std::ios::binary).write(input.data(), static_cast<std::streamsize>(size));

  const auto& rt = fuzz::QuietRuntime();
  metrics::CursorMap first;
  metrics::RestoreProgress(first, path, rt);
  std::string own(input.substr(0, 32));
  if (!simdjson::validate_utf8(own.data(), own.size())) own = "cursor";
  first.Store("cursor:1:n:m", own);
  metrics::SaveProgress(first, path, "1", rt, metrics::SaveMode::kQuick);

  std::stringstream saved;
  saved << std::ifstream(path, std::ios::binary).rdbuf();
  const auto j = nlohmann::json::parse(saved.str(), nullptr, false);
  fuzz::Check(j.is_object(), "the saved file is a JSON object");
  for (const auto& [k, v] : j.items()) fuzz::Check(v.is_string(), "every saved member is text");
  fuzz::Check(!std::filesystem::exists(path + ".tmp"), "no temporary file is left");

  metrics::CursorMap second;
  metrics::RestoreProgress(second, path, rt);
  fuzz::Check(Entries(second) == Entries(first), "the saved file holds what was restored");
  return 0;
}
