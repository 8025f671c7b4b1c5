#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorel::testing {

// The maker's asset host, played by a real HTTP server on 127.0.0.1 (an ephemeral port) for one test.
// Each path answers what `serve` last set for it; an unknown path answers 404.
class AssetHostStandIn {
 public:
  AssetHostStandIn() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock_);
      ++hits_[req.path];
      auto found = answers_.find(req.path);
      if (found == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = found->second.status;
      res.set_content(found->second.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the listener runs, so teardown must not overtake it.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~AssetHostStandIn() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  AssetHostStandIn(const AssetHostStandIn&) = delete;
  AssetHostStandIn& operator=(const AssetHostStandIn&) = delete;

  bool running() const { return port_ > 0 && server_.is_running(); }

  void serve(const std::string& path, int status, std::string body) {
    std::lock_guard guard(lock_);
    answers_[path] = {status, std::move(body)};
  }

  int hits(const std::string& path) {
    std::lock_guard guard(lock_);
    return hits_[path];
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  struct Answer {
    int status = 200;
    std::string body;
  };

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
};

}  // namespace quorel::testing
