// The simulator's request and answer types and the operation interface: an operation is a
// handler that gets an authenticated call and returns the answer. Handlers are called from many
// server threads at once and must only read shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloudsim/signature.h"
#include "cloudsim/world.h"

namespace obv::cloudsim {

// One HTTP request as the server received it.
struct SimRequest {
  std::string method;
  std::string host;    // the Host header, possibly with ":port"
  std::string target;  // the raw request target: path, then "?" and the query
  HeaderList headers;  // names as received
  std::string body;
};

struct SimResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  HeaderList headers;
  std::chrono::milliseconds delay{0};  // the server waits this long before answering
  size_t items = 0;                    // records or entries served, for the statistics
};

// How a service is spoken to.
enum class ServiceKind {
  Api,            // the cloud API: RPC (query "Action") or ROA (path) requests, JSON answers
  ObjectStorage,  // the object-storage REST interface, XML answers
};

// An authenticated call handed to an operation.
struct CallContext {
  const World& world;
  const Account& account;
  const KeyPair& key;
  const SimRequest& request;
  std::string_view method;
  std::string_view path;
  const Params& params;     // RPC: query and form parameters; ROA and object storage: the query
  std::string_view host;    // without port
  std::string_view region;  // region of a regional host, else empty
  std::string_view request_id;
  TimePoint now;
};

using OperationHandler = std::function<SimResponse(const CallContext&)>;

// One operation of one service. RPC operations are found by action and version; ROA and
// object-storage ones by method and path.
struct Operation {
  std::string service;  // "monitor", "bvs", ...
  std::string action;   // RPC action; for ROA and object storage a name for the statistics
  std::string version;  // RPC version; empty otherwise
  std::string method;   // ROA and object storage: the HTTP method; empty for RPC
  std::string path;     // ROA and object storage: the path; empty for RPC
  OperationHandler handler;

  bool rpc() const { return path.empty(); }
  // "service:Action", the operation's name in knobs and statistics.
  std::string Key() const { return service + ":" + action; }
};

// Answers in the cloud API's and in object storage's formats.
SimResponse JsonAnswer(std::string body, std::string_view request_id);
SimResponse ApiError(int status, std::string_view code, std::string_view message,
                     std::string_view request_id, std::string_view host);
SimResponse BvsError(int status, std::string_view code, std::string_view message,
                     std::string_view request_id, std::string_view host,
                     std::string_view string_to_sign = {});

// The text of a JSON string (with quotes), escaped.
std::string JsonString(std::string_view text);

// A whole decimal 64-bit integer, or nullopt.
std::optional<int64_t> ParseInt64(std::string_view text);
// A parameter's value, or empty.
std::string_view Param(const Params& params, const std::string& name);

}  // namespace obv::cloudsim
