#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>

#include "loopback_server.h"

namespace quorel::testing {

// The maker's asset host, played by a real HTTP server on 127.0.0.1 (an ephemeral port) for one test.
// Each path answers what `serve` last set for it; an unknown path answers 404.
class AssetHostStandIn {
 public:
  AssetHostStandIn()
      : server_([this](httplib::Server& routes) {
          routes.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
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
        }) {}
  AssetHostStandIn(const AssetHostStandIn&) = delete;
  AssetHostStandIn& operator=(const AssetHostStandIn&) = delete;

  bool running() const { return server_.running(); }

  void serve(const std::string& path, int status, std::string body) {
    std::lock_guard guard(lock_);
    answers_[path] = {status, std::move(body)};
  }

  int hits(const std::string& path) {
    std::lock_guard guard(lock_);
    return hits_[path];
  }

  std::string url(const std::string& path) const { return server_.base() + path; }

 private:
  struct Answer {
    int status = 200;
    std::string body;
  };

  std::mutex lock_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  LoopbackServer server_;
};

}  // namespace quorel::testing
