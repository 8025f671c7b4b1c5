#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "shell/context.h"
#include "shell/runtime.h"

namespace quorel::testing {

class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status show() override {
    visible = true;
    return {};
  }
  Status hide() override {
    visible = false;
    return {};
  }
  bool is_visible() const override { return visible; }
  bool visible = false;

 private:
  std::string label_;
};

// The shell as the core sees it, in memory: events and exit requests are recorded, main-thread
// work runs at once.
class FakeApp : public shell::App {
 public:
  FakeApp() : App(context(), runtime()) {}

  void emit(const std::string& event, const nlohmann::json& payload) override { events.emplace_back(event, payload); }
  shell::Window* window(std::string_view label) override {
    for (auto& w : windows) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  void exit(int code) override { exit_code = code; }
  void run_on_main(std::function<void()> work) override { work(); }

  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::unique_ptr<FakeWindow>> windows;
  std::optional<int> exit_code;

  static const shell::Context& context() {
    static const shell::Context built = *shell::application_context();
    return built;
  }
  static shell::Runtime& runtime() {
    static shell::Runtime pools(2, 2);
    return pools;
  }
};

// A call whose answer is kept for the test to read.
struct RecordedCall {
  shell::InvokeCall call;
  std::shared_ptr<std::optional<Result<shell::Body>>> answer = std::make_shared<std::optional<Result<shell::Body>>>();

  RecordedCall(FakeApp& app, std::string command, shell::Body payload = nlohmann::json::object()) {
    call.command = std::move(command);
    call.payload = std::move(payload);
    call.app = &app;
    call.window = "main";
    auto slot = answer;
    call.resolver = std::make_shared<shell::Resolver>([slot](Result<shell::Body> outcome) { *slot = std::move(outcome); });
  }
};

}  // namespace quorel::testing
