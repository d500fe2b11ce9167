// The simulator on a socket: a plain-HTTP server (cpp-httplib) that hands every request to a
// Simulator, waits the answer's added latency and sends it. Start() and Stop() from one thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "cloudsim/simulator.h"
#include "utils/tools/error.h"

namespace httplib {
class Server;
}

namespace obv::cloudsim {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  int port = 18080;         // 0: any free port
  int threads = 64;         // worker threads; each keep-alive connection holds one while it is open
  bool access_log = false;  // one line per request on standard error
};

class HttpServer {
 public:
  HttpServer(Simulator& sim, ServerOptions options);
  ~HttpServer();

  // Binds and serves in a background thread; gives the bound port.
  Result<int> Start();
  void Stop();

 private:
  Simulator& sim_;
  ServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  int listen_fd_ = -1;  // the listening socket once bound
};

}  // namespace obv::cloudsim
