// The remote-write client: posts one snappy-compressed protobuf WriteRequest per batch to the
// receiver, with basic auth and a deadline per attempt. Delivery follows the remote-write
// contract: transport errors, 5xx and 429 are retried with capped exponential backoff
// (honouring Retry-After) until the write succeeds or a stop is requested; other answers are
// permanent. A client is used by one task at a time; clients share the transport.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "utils/global_vars/runtime.h"
#include "utils/http/transport.h"
#include "utils/metrics_writer/series.h"
#include "utils/metrics_writer/write_request.h"
#include "utils/selfmon/registry.h"
#include "utils/tools/error.h"

namespace obv::metrics_writer {

struct RetryPolicy {
  std::chrono::milliseconds first{100};
  std::chrono::milliseconds max{30000};
  // A Retry-After longer than this is cut to it.
  std::chrono::milliseconds retry_after_max{std::chrono::minutes(5)};
};

struct MetricWriterClient {
  std::string url;        // the receiver's URL
  std::string shown_url;  // url with its password masked, for every text that names it
  http::Transport* Client = nullptr;
  std::chrono::nanoseconds timeout{0};  // deadline of one post
  std::string uname;
  std::string passwd;
  std::string proxy;  // from the process environment, chosen for url at creation
  RetryPolicy retry;
  // Counts every post and the batches held back while the receiver is down; null: none.
  selfmon::ReceiverTrack* track = nullptr;
};

// Checks the endpoint (an absolute http or https URL); nothing is sent. app may be null.
Result<MetricWriterClient> NewMetricsWriterClient(std::string_view endpoint,
                                                  std::chrono::nanoseconds timeout,
                                                  std::string uname, std::string passwd,
                                                  const Runtime* rt, http::Transport& transport);

// Sends points as one request. Series whose name breaks the name rule are left out with one
// error line that counts them; the rest is sent. No points: nothing is sent.
// nullopt when the batch was delivered (or there was nothing to send); a permanent error when it
// was refused (logged), which ends the batch too; a stopped error when a stop was requested
// before the receiver took it.
Status RemoteWrite(const MetricWriterClient& c, std::span<const MetricPoint> points,
                   const Runtime& rt);
// The same for a request already encoded (series added one by one while they were built).
Status RemoteWriteEncoded(const MetricWriterClient& c, const WriteRequestEncoder& encoder,
                          const Runtime& rt);
// The calling task's encoder; its buffers grow to the task's largest batch and are reused.
WriteRequestEncoder& TaskEncoder();

// The POST of a compressed WriteRequest body, with the remote-write headers.
http::Request BuildWriteRequest(const MetricWriterClient& c, std::string body);

// One post (no retry): no error for a 2xx answer; a transient one for a transport error, 5xx
// or 429 (with the answer's Retry-After); a permanent one for any other answer.
struct PostResult {
  Status err;
  std::chrono::nanoseconds retry_after{-1};  // negative: none given
};
PostResult remoteWritePost(const MetricWriterClient& c, const http::Request& req,
                           const Runtime& rt);

// "400 Bad Request"; an unknown code gives the number alone followed by a blank.
std::string StatusLine(int status);

// The proxy for url from HTTPS_PROXY/https_proxy or HTTP_PROXY/http_proxy, unless NO_PROXY/
// no_proxy covers its host or the host is a loopback name; empty for a direct connection.
std::string ProxyFromEnvironment(std::string_view url);

}  // namespace obv::metrics_writer
