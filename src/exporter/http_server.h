// The HTTP server of the health and profiling endpoints: the library's server, made to answer
// every request method (one the library does not route, such as PURGE, TRACE or any other
// token, is served as GET on a connection that then closes) and to listen on every address
// (IPv6 "::" taking IPv4 too, or IPv4 alone on a machine without IPv6).
#pragma once

#include <httplib.h>

#include <string>

namespace obv::exporter {

// "::" when this machine can listen on IPv6 with IPv4 mapped in, else "0.0.0.0".
std::string ListenHost();

// The text of the error a failed listen on host and port gives, e.g.
// "listen tcp :9123: bind: Address already in use".
std::string ListenError(const std::string& host, int port);

class HttpServer : public httplib::Server {
 public:
  HttpServer();

 private:
  // Serves the requests of one accepted connection in turn, then closes it.
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace obv::exporter
