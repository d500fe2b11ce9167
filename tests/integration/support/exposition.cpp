#include "support/exposition.h"

#include <httplib.h>

namespace obv::it {

Answer Get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  auto r = c.Get(path.c_str());
  if (!r) return {};
  return {r->status, r->body};
}

std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

double Sum(const std::map<std::string, double>& samples, const std::string& name,
           const std::vector<std::string>& having) {
  double sum = 0;
  for (const auto& [key, v] : samples) {
    if (!key.starts_with(name + "{") && key != name) continue;
    bool all = true;
    for (const auto& h : having) all = all && key.find(h) != std::string::npos;
    if (all) sum += v;
  }
  return sum;
}

}  // namespace obv::it
