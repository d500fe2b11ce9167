// A real Prometheus (Debian's package) with the remote-write receiver, started on a free port
// with its data in a scratch folder, and queried through its HTTP API.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/process.h"

namespace obv::it {

// The query API of a receiver on 127.0.0.1:port (Prometheus and VictoriaMetrics serve the same).
class QueryApi {
 public:
  explicit QueryApi(int port) : port_(port) {}
  int port() const { return port_; }

  // GET /api/v1/<path>?<query>; returns the "data" member or null on failure.
  nlohmann::json Api(const std::string& path, const std::string& query) const;
  // Instant vector query at the given Unix time (0: now).
  nlohmann::json Query(const std::string& promql, double at = 0) const;
  // Every sample of a series selector between from and to (Unix seconds), as a range query of
  // the selector with a subquery-free [window] read; returns the "result" array.
  nlohmann::json Samples(const std::string& selector, int64_t from, int64_t to) const;
  // Label sets of the series that match the selector.
  nlohmann::json Series(const std::string& selector) const;

 protected:
  int port_;
};

class Prometheus : public QueryApi {
 public:
  // Starts Prometheus storing into dir/prometheus and waits until it is ready.
  explicit Prometheus(const ScratchDir& dir);
  ~Prometheus();

  std::string WriteUrl() const;

  void Stop();   // SIGTERM and wait; the data stays
  void Start();  // again, on the same port and data

 private:
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

std::string UrlEncode(const std::string& s);

}  // namespace obv::it
