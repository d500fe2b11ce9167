// The object-storage client: lists the account's buckets page by page through the service's
// own REST interface. Build one with New for a listing run; calls on one client may come from
// several tasks (it holds no state between requests besides its settings).
//   auto c = bvs::New(host, ak, sk, {bvs::SecurityToken(token), bvs::Cloud(conf.cloud)});
//   auto page = (*c)->ListBuckets({bvs::Marker(marker), bvs::MaxKeys(100)});
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bvs/conn.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/clock.h"
#include "utils/http/transport.h"
#include "utils/tools/error.h"

namespace obv::bvs {

struct Owner {
  std::string ID;
  std::string DisplayName;
};

struct BucketProperties {
  std::string Name;
  std::string Location;
  std::string CreationDate;  // as sent
  std::string StorageClass;
};

struct ListBucketsResult {
  std::string Prefix;
  std::string Marker;
  int MaxKeys = 0;
  bool IsTruncated = false;
  std::string NextMarker;
  Owner owner;
  std::vector<BucketProperties> Buckets;
};

struct ServiceError {
  std::string Code;
  std::string Message;
  std::string RequestId;
  std::string HostId;
  std::string Endpoint;
  std::string RawMessage;
  int StatusCode = 0;

  // "bvs: service returned error: StatusCode=..., ErrorCode=..., ErrorMessage=\"...\",
  // RequestId=..." and ", Endpoint=..." when there is one.
  std::string Error() const;
};

// A failed call: its text, and the service's error when the service answered with one.
struct BvsError {
  std::string text;
  std::optional<ServiceError> service;
  const std::string& Error() const { return text; }
};

class Client;
using ClientOption = std::function<void(Client&)>;

// The security token, surrounding white space removed; an empty token sends none.
ClientOption SecurityToken(const std::string& token);
// The cloud settings: scheme (https when empty) and connect-to address.
ClientOption Cloud(const config::ObvCloud& cloud);
// The HTTP transport and the clock (tests).
ClientOption WithTransport(http::Transport& transport);
ClientOption WithClock(Clock& clock);

// A request parameter of ListBuckets.
struct Option {
  std::string key;
  std::string value;
};
Option Marker(const std::string& marker);  // "marker", also when empty
Option MaxKeys(int n);                     // "max-keys"

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::expected<ListBucketsResult, BvsError> ListBuckets(const std::vector<Option>& options) const;

  Config config;

 private:
  friend std::expected<std::unique_ptr<Client>, BvsError> New(const std::string&,
                                                              const std::string&,
                                                              const std::string&,
                                                              const std::vector<ClientOption>&);
  friend ClientOption WithTransport(http::Transport&);
  friend ClientOption WithClock(Clock&);
  Client() = default;

  urlMaker url_;
  http::Transport* transport_ = nullptr;  // WithTransport; required
  Clock* clock_ = &RealClock();
  std::unique_ptr<Conn> conn_;
};

// "Init client Error, invalid Auth version: %v" for a version other than "v1" or "v2".
std::expected<std::unique_ptr<Client>, BvsError> New(const std::string& endpoint,
                                                     const std::string& accessKeyID,
                                                     const std::string& accessKeySecret,
                                                     const std::vector<ClientOption>& options = {});

}  // namespace obv::bvs
