#include "cloudsim/server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cstdio>

namespace obv::cloudsim {

HttpServer::HttpServer(Simulator& sim, ServerOptions options)
    : sim_(sim), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  const int threads = std::max(1, options_.threads);
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(10);
  // Remember the listening socket: its backlog is raised after the bind (below).
  server_->set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_fd_ = static_cast<int>(sock);
  });
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    SimRequest in;
    in.method = req.method;
    in.host = req.get_header_value("Host");
    in.target = req.target;
    in.headers.reserve(req.headers.size());
    for (const auto& [k, v] : req.headers) in.headers.emplace_back(k, v);
    in.body = req.body;
    SimResponse out = sim_.Handle(in);
    if (out.delay.count() > 0) std::this_thread::sleep_for(out.delay);
    res.status = out.status;
    for (auto& [k, v] : out.headers) res.set_header(k.c_str(), v);
    res.set_content(std::move(out.body), out.content_type.c_str());
    if (options_.access_log)
      std::fprintf(
          stderr, "%s\n",
          fmt::format("{} {} {} -> {}", in.method, in.host, in.target, out.status).c_str());
  };
  const char* any = R"(/.*)";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);
}

HttpServer::~HttpServer() { Stop(); }

Result<int> HttpServer::Start() {
  int port = options_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(options_.bind);
    if (port <= 0) return Fail(fmt::format("cannot listen on {}:0", options_.bind));
  } else if (!server_->bind_to_port(options_.bind, port)) {
    return Fail(fmt::format("cannot listen on {}:{}", options_.bind, port));
  }
  // The library listens with a backlog of 5: a burst of new connections (a description
  // refresh opens dozens at once) would lose SYNs and wait a second for each retransmission.
  if (listen_fd_ >= 0) ::listen(listen_fd_, 1024);
  finished_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    finished_ = true;
  });
  return port;
}

void HttpServer::Stop() {
  if (!thread_.joinable()) return;
  // A stop before the accept loop runs would be lost: wait until it runs (or has ended).
  while (!server_->is_running() && !finished_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

}  // namespace obv::cloudsim
