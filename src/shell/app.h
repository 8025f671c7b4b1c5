#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"
#include "shell/context.h"
#include "shell/runtime.h"

// The face of the desktop web-view shell as the core sees it. Nothing here names GTK or WebKit, so
// the core and its unit tests build without them.
namespace quorel::shell {

using Bytes = std::vector<std::uint8_t>;

// JSON that crosses the bridge keeps its members in the order they were written, so records go out
// in their documented key order.
using Json = nlohmann::ordered_json;

// JSON as it travels, to a page or a server: on one line, with any text that is not UTF-8 mended
// rather than thrown on.
std::string dump_json(const Json& value);

// What a call carries and what it answers: a JSON value or raw bytes. The page's transport marks
// which one it sends; the shell never guesses from the bytes.
using Body = std::variant<Json, Bytes>;

// Takes exactly one answer, from any thread. A call dropped unanswered is rejected, so the page
// never waits forever on a promise.
class Resolver {
 public:
  using Deliver = std::function<void(Result<Body>)>;
  explicit Resolver(Deliver deliver);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  void answer(Result<Body> outcome);
  void resolve(Json value) { answer(Body{std::move(value)}); }
  void resolve_raw(Bytes bytes) { answer(Body{std::move(bytes)}); }
  void reject(std::string text) { answer(fail(std::move(text))); }

 private:
  std::mutex lock_;
  Deliver deliver_;
};

class App;

struct InvokeCall {
  std::string command;
  Body payload;
  App* app = nullptr;  // the application the calling window belongs to
  std::string window;  // label of the calling window
  std::shared_ptr<Resolver> resolver;
};

// Answers true when the call was answered or a task now owns it; false leaves the rejection of an
// unknown command to the shell.
using InvokeHandler = std::function<bool(InvokeCall&)>;

// A monitor as the shell reports it: its scale (physical pixels per logical pixel), its work area
// (the monitor less panels and other reserved space) in physical pixels, and its text scale: the
// logical pixels one pixel of a page takes there, as the web view zooms its pages by the desktop's
// font resolution over 96 dpi.
struct Monitor {
  double scale = 1.0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double text_scale = 1.0;
};

// A window position in physical or in logical pixels.
struct WindowPosition {
  double x = 0;
  double y = 0;
  bool physical = false;
};

// The part of a window its page paints: a rectangle inset from every edge, with round corners, in
// logical pixels. Pointer input outside it goes to whatever lies below the window; without a
// compositor, which would show the transparent rest as black, the window is cut to it.
struct WindowForm {
  double inset = 0;
  double radius = 0;
};

// The window requests the core makes. Main thread only; a failing request answers the shell's
// error text.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual Result<std::vector<Monitor>> available_monitors() const = 0;
  virtual Status set_size(double width, double height) = 0;  // logical pixels
  virtual Status set_position(WindowPosition position) = 0;
  virtual Status set_focusable(bool focusable) = 0;
  // While true, mouse input passes through the window to whatever lies below it.
  virtual Status set_ignore_cursor_events(bool ignore) = 0;
  // Follows the window's size from then on.
  virtual Status set_form(WindowForm form) = 0;
  // While concealed the window shows nothing and takes no pointer input, yet stays mapped, so its
  // page goes on painting: a window that changes its mode is concealed until its page has painted
  // the new one at the new size, so the picture it had before is never seen.
  virtual Status conceal() = 0;
  // The page has painted a frame of this size in page pixels. The concealment ends if it is the size
  // the window has and was last asked for; a frame of any other size was painted for a window the page
  // has not caught up with, and the page's next frame, at the new size, comes with its own call.
  virtual Status reveal(int width, int height) = 0;
  // The page has changed its view in place, at the same size, and painted it: the picture the window
  // shows is made anew from that view alone, as after a mode change, without concealing the window.
  virtual Status renew() = 0;
};

// Thrown only by a lookup of a state that setup never registered: a defect of the program, turned
// into a rejected call by the dispatcher rather than a crash.
struct StateNotManaged : std::logic_error {
  using std::logic_error::logic_error;
};

class App {
 public:
  App(const Context& context, Runtime& runtime) : context_(context), runtime_(runtime) {}
  virtual ~App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return context_; }
  Runtime& runtime() { return runtime_; }

  // Managed states: registered once, then looked up by type for the rest of the run.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard guard(states_lock_);
    states_.emplace(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  T& state() {
    std::lock_guard guard(states_lock_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) throw StateNotManaged(std::string("state not managed: ") + typeid(T).name());
    return *std::any_cast<std::shared_ptr<T>&>(found->second);
  }
  // Null for a state that was never registered, where its absence is expected.
  template <class T>
  std::shared_ptr<T> find_state() {
    std::lock_guard guard(states_lock_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>&>(found->second);
  }
  template <class T>
  std::shared_ptr<T> shared_state() {
    state<T>();
    std::lock_guard guard(states_lock_);
    return std::any_cast<std::shared_ptr<T>&>(states_.at(std::type_index(typeid(T))));
  }

  // To every window's page; from any thread. A failure to deliver is ignored.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // Main thread only; null when no window has that label.
  virtual Window* window(std::string_view label) = 0;
  // Ends the event loop and then the process with `code`; from any thread.
  virtual void exit(int code) = 0;
  // Runs `work` on the main thread, after whatever it is doing now.
  virtual void run_on_main(std::function<void()> work) = 0;

 private:
  const Context& context_;
  Runtime& runtime_;
  std::mutex states_lock_;
  std::map<std::type_index, std::any> states_;
};

}  // namespace quorel::shell
