#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_shortcuts.h"
#include "hotkey.h"
#include "lib.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/runtime.h"
#include "tray.h"

namespace quorel::testing {

// A window that records every request and query it gets, in order, and keeps the state they set.
// A request named in `failures` fails with the text given there and changes nothing.
class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  Status show() override {
    return request("show", [&] { visible = true; });
  }
  Status hide() override {
    return request("hide", [&] { visible = false; });
  }
  Result<bool> is_visible() const override {
    if (auto failed = record("is_visible"); !failed) return fail(failed.error());
    return visible;
  }
  Result<std::optional<shell::Monitor>> current_monitor() const override {
    if (auto failed = record("current_monitor"); !failed) return fail(failed.error());
    return monitor;
  }
  Result<std::vector<shell::Monitor>> available_monitors() const override {
    if (auto failed = record("available_monitors"); !failed) return fail(failed.error());
    if (monitors) return *monitors;
    return monitor ? std::vector<shell::Monitor>{*monitor} : std::vector<shell::Monitor>{};
  }
  Status set_size(double w, double h) override {
    return request("set_size " + number(w) + "x" + number(h), [&] {
      width = w;
      height = h;
    });
  }
  Status set_position(shell::WindowPosition p) override {
    return request(std::string("set_position ") + (p.physical ? "physical " : "logical ") + number(p.x) + "," + number(p.y),
                   [&] { position = p; });
  }
  Status set_focusable(bool on) override {
    return request(std::string("set_focusable ") + (on ? "true" : "false"), [&] { focusable = on; });
  }
  Status set_ignore_cursor_events(bool on) override {
    return request(std::string("set_ignore_cursor_events ") + (on ? "true" : "false"), [&] { ignore_cursor_events = on; });
  }
  Status set_form(shell::WindowForm f) override {
    return request("set_form " + number(f.inset) + "/" + number(f.radius), [&] { form = f; });
  }
  Status conceal() override {
    return request("conceal", [&] { concealed = true; });
  }
  // Whether the size is the window's own is the shell's to judge; here any frame reveals it.
  Status reveal(int w, int h) override {
    return request("reveal " + std::to_string(w) + "x" + std::to_string(h), [&] { concealed = false; });
  }
  Status renew() override { return request("renew", [] {}); }

  // Keyed by the request's name alone ("set_size", "is_visible").
  std::map<std::string, std::string> failures;
  // Each request as "name args", queries by their name.
  mutable std::vector<std::string> log;

  std::optional<shell::Monitor> monitor = shell::Monitor{1.0, 0, 0, 1920, 1040};
  std::optional<std::vector<shell::Monitor>> monitors;  // unset: just `monitor`
  bool visible = false;
  double width = 0;
  double height = 0;
  std::optional<shell::WindowPosition> position;
  std::optional<shell::WindowForm> form;
  std::optional<bool> focusable;
  bool ignore_cursor_events = false;
  bool concealed = false;

 private:
  static std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
  }
  Status record(const std::string& entry) const {
    log.push_back(entry);
    auto failed = failures.find(entry.substr(0, entry.find(' ')));
    if (failed != failures.end()) return fail(failed->second);
    return {};
  }
  template <class Change>
  Status request(const std::string& entry, Change change) {
    if (auto failed = record(entry); !failed) return failed;
    change();
    return {};
  }

  std::string label_;
};

// The shell as the core sees it, in memory: events and exit requests are recorded, main-thread
// work runs at once.
class FakeApp : public shell::App {
 public:
  // Installed with a shortcut service in memory, as the program is with the desktop's, and a tray
  // that keeps what it was given so tests can click it.
  FakeApp() : FakeApp(runtime()) {}
  // On a runtime of the test's own, for tests of how tasks share its threads.
  explicit FakeApp(shell::Runtime& pools) : App(context(), pools) {
    manage(std::make_shared<ShortcutPlugin>(ShortcutPlugin{shortcuts}));
    manage(std::make_shared<TrayPlugin>(TrayPlugin{[this](platform::TrayIconSpec spec, platform::TrayHandlers handlers)
                                                       -> Result<std::unique_ptr<platform::TrayIcon>> {
      tray_spec = std::move(spec);
      tray_handlers = std::move(handlers);
      return std::make_unique<platform::TrayIcon>();
    }}));
  }

  void emit(const std::string& event, const shell::Json& payload) override { events.emplace_back(event, payload); }
  shell::Window* window(std::string_view label) override {
    for (auto& w : windows) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  void exit(int code) override { exit_code = code; }
  void run_on_main(std::function<void()> work) override { work(); }

  std::shared_ptr<FakeShortcutService> shortcuts = std::make_shared<FakeShortcutService>();
  std::vector<std::pair<std::string, shell::Json>> events;
  std::vector<std::unique_ptr<FakeWindow>> windows;
  std::optional<int> exit_code;
  std::optional<platform::TrayIconSpec> tray_spec;
  platform::TrayHandlers tray_handlers;

  static const shell::Context& context() {
    static const shell::Context built = *shell::application_context();
    return built;
  }
  static shell::Runtime& runtime() {
    static shell::Runtime pools(2);
    return pools;
  }
};

// A call whose answer is kept for the test to read.
struct RecordedCall {
  shell::InvokeCall call;
  std::shared_ptr<std::optional<Result<shell::Body>>> answer = std::make_shared<std::optional<Result<shell::Body>>>();

  RecordedCall(FakeApp& app, std::string command, shell::Body payload = shell::Json::object()) {
    call.command = std::move(command);
    call.payload = std::move(payload);
    call.app = &app;
    call.window = "main";
    auto slot = answer;
    call.resolver = std::make_shared<shell::Resolver>([slot](Result<shell::Body> outcome) { *slot = std::move(outcome); });
  }
};

// The call as the page makes it, through the dispatcher. Commands that answer from a task thread
// hand the answer over, so it is awaited rather than read at once.
inline Result<shell::Body> invoke_and_wait(FakeApp& app, const std::string& command, shell::Body payload,
                                           std::chrono::seconds timeout) {
  auto answered = std::make_shared<std::promise<Result<shell::Body>>>();
  shell::InvokeCall call;
  call.command = command;
  call.payload = std::move(payload);
  call.app = &app;
  call.window = "main";
  call.resolver = std::make_shared<shell::Resolver>([answered](Result<shell::Body> outcome) { answered->set_value(std::move(outcome)); });
  auto answer = answered->get_future();
  EXPECT_TRUE(invoke_dispatch(call)) << command;
  if (answer.wait_for(timeout) != std::future_status::ready) return fail("no answer within " + std::to_string(timeout.count()) + " s");
  return answer.get();
}

}  // namespace quorel::testing
