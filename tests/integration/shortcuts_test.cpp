// The global shortcuts on the X server of scripts/with-session: keys are typed with XTest through
// xdotool, and a second X connection of this test plays the other application that holds keys.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "hotkey.h"
#include "platform/shortcuts.h"
#include "shell/context.h"
#include "shell/runtime.h"
#include "x_display.h"

// Last: Xlib's macros would rename words of the headers above.
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

namespace quorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::KeyState;
using platform::ShortcutKeys;

void type(const std::string& arguments) {
  ASSERT_EQ(std::system(("timeout 10 xdotool " + arguments).c_str()), 0) << arguments;
}

// Runs the main loop here, as the program's main thread would, until `done` or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

void pump_for(std::chrono::milliseconds time) {
  pump_until([] { return false; }, time);
}

// Everything a handler was told, from any thread.
struct Told {
  std::mutex lock;
  std::vector<std::pair<KeyState, bool>> calls;  // the state, and whether it came on this thread
  const std::thread::id main = std::this_thread::get_id();

  platform::ShortcutHandler handler() {
    return [this](KeyState state) {
      std::lock_guard guard(lock);
      calls.emplace_back(state, std::this_thread::get_id() == main);
    };
  }
  std::size_t count(KeyState state) {
    std::lock_guard guard(lock);
    return std::size_t(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == state; }));
  }
};

// The other application: a client of its own that grabs keys on the root window.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {}
  ~OtherClient() { XCloseDisplay(display_); }

  // Answers whether the server let it take the key with exactly these modifiers.
  bool grab(const char* keysym, unsigned modifiers) {
    const KeyCode keycode = XKeysymToKeycode(display_, XStringToKeysym(keysym));
    refused = false;
    XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent* event) {
      if (event->error_code == BadAccess) refused = true;
      return 0;
    });
    XGrabKey(display_, keycode, modifiers, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(before);
    return !refused;
  }
  void ungrab(const char* keysym, unsigned modifiers) {
    XUngrabKey(display_, XKeysymToKeycode(display_, XStringToKeysym(keysym)), modifiers, DefaultRootWindow(display_));
    XSync(display_, False);
  }

 private:
  static inline bool refused = false;
  Display* display_;
};

ShortcutKeys keys(const char* code, bool ctrl = false, bool alt = false, bool shift = false, bool super = false) {
  return ShortcutKeys{code, {ctrl, alt, shift, super}};
}

using X11Shortcuts = testing::XDisplayTest;

TEST_F(X11Shortcuts, KeysAreFoundByPositionAndAHeldKeyIsOnePress) {
  auto service = platform::system_shortcut_service();
  Told f8, combo, alt_q;
  ASSERT_TRUE(service->register_shortcut(1, keys("F8"), f8.handler()));
  ASSERT_TRUE(service->register_shortcut(2, keys("Space", true, false, true), combo.handler()));
  ASSERT_TRUE(service->register_shortcut(3, keys("KeyQ", false, true), alt_q.handler()));

  type("keydown F8");
  pump_for(1500ms);  // long enough for the server's auto-repeat to start
  EXPECT_EQ(f8.count(KeyState::pressed), 1u);
  EXPECT_EQ(f8.count(KeyState::released), 0u);
  type("keyup F8");
  ASSERT_TRUE(pump_until([&] { return f8.count(KeyState::released) == 1; }));
  pump_for(300ms);  // repeats sent just before the key went up are no new press
  EXPECT_EQ(f8.count(KeyState::pressed), 1u);
  {
    std::lock_guard guard(f8.lock);
    EXPECT_TRUE(f8.calls[0].second) << "presses come on the main loop's thread";
  }

  // CapsLock and NumLock do not matter; the exact modifiers do.
  type("key Caps_Lock key Num_Lock key ctrl+shift+space key Caps_Lock key Num_Lock");
  EXPECT_TRUE(pump_until([&] { return combo.count(KeyState::released) == 1; }));
  type("key space key shift+space key ctrl+alt+shift+space");
  pump_for(300ms);
  EXPECT_EQ(combo.count(KeyState::pressed), 1u);

  // The key at the Q position, whatever it types: under a French layout that is "a".
  {
    struct Layout {
      Layout() { EXPECT_EQ(std::system("setxkbmap fr"), 0); }
      ~Layout() { EXPECT_EQ(std::system("setxkbmap us"), 0); }  // the next tests type on the usual one
    } french;
    type("key alt+a");
    EXPECT_TRUE(pump_until([&] { return alt_q.count(KeyState::released) == 1; }));
  }
  type("key alt+q");
  EXPECT_TRUE(pump_until([&] { return alt_q.count(KeyState::released) == 2; }));

  // Once unregistered, the key goes back to the other applications.
  ASSERT_TRUE(service->unregister_shortcut(1));
  type("key F8");
  pump_for(300ms);
  EXPECT_EQ(f8.count(KeyState::pressed), 1u);
  OtherClient other;
  EXPECT_TRUE(other.grab("F8", 0));
  other.ungrab("F8", 0);
  EXPECT_FALSE(service->unregister_shortcut(1));
}

TEST_F(X11Shortcuts, ACombinationHeldElsewhereFailsAndNothingOfItStaysGrabbed) {
  auto service = platform::system_shortcut_service();
  OtherClient other;
  // Only the NumLock variant is taken: the plain grab succeeds before the refusal comes.
  ASSERT_TRUE(other.grab("F9", Mod2Mask));
  Told told;
  const auto refused = service->register_shortcut(7, keys("F9"), told.handler());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "another application already uses this shortcut");
  EXPECT_TRUE(other.grab("F9", 0)) << "the variants taken before the refusal were let go";
  EXPECT_TRUE(other.grab("F9", LockMask));
  other.ungrab("F9", AnyModifier);
  EXPECT_TRUE(service->register_shortcut(7, keys("F9"), told.handler()));
  EXPECT_FALSE(other.grab("F9", 0));
}

TEST_F(X11Shortcuts, ThisProgramCannotHoldOneCombinationTwiceNorAKeyThatIsNotThere) {
  auto service = platform::system_shortcut_service();
  Told first, second;
  ASSERT_TRUE(service->register_shortcut(114, keys("Escape"), first.handler()));
  const auto twice = service->register_shortcut(115, keys("Escape"), second.handler());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "this program already uses this shortcut");
  const auto missing = service->register_shortcut(9, keys("Unidentified"), second.handler());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the key Unidentified is not on this keyboard");
  // The first registration is whole: Escape still reaches it.
  type("key Escape");
  EXPECT_TRUE(pump_until([&] { return first.count(KeyState::released) == 1; }));
  EXPECT_EQ(second.count(KeyState::pressed), 0u);
}

// A release watch hands the main loop a fence and waits 1 s for it. Here the loop takes the fence up
// in time, but another client holds the X server, so the fence's round trip ends only after the
// watch has given up, reported the release and ended: what the fence touches then must still be
// there (the address sanitizer tells).
TEST_F(X11Shortcuts, AReleaseIsReportedWhileTheMainLoopIsStalledAndTheLateFenceTouchesNothingFreed) {
  auto service = platform::system_shortcut_service();
  std::atomic<bool> server_held = false;
  std::atomic<int> presses = 0, releases = 0, releases_while_held = 0;
  ASSERT_TRUE(service->register_shortcut(1, keys("F6"), [&](KeyState state) {
    if (state == KeyState::pressed) {
      ++presses;
    } else {
      ++releases;
      if (server_held) ++releases_while_held;
    }
  }));
  // The loop belongs to this thread throughout, as in the program, so the watch cannot run the
  // fence itself.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  type("keydown F6");
  ASSERT_TRUE(pump_until([&] { return presses == 1; }));
  // The watch hands the loop its fence as the next source after this mark. The server is taken only
  // once the fence is there: a watch still polling then would block behind the grab instead.
  GSource* mark = g_idle_source_new();
  const guint marked = g_source_attach(mark, nullptr);
  g_source_destroy(mark);
  g_source_unref(mark);
  type("keyup F6");
  const auto patience = std::chrono::steady_clock::now() + 5s;
  while (g_main_context_find_source_by_id(nullptr, marked + 1) == nullptr && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(g_main_context_find_source_by_id(nullptr, marked + 1), nullptr) << "the watch never handed over its fence";

  Display* holder = XOpenDisplay(nullptr);
  ASSERT_NE(holder, nullptr);
  XGrabServer(holder);
  XSync(holder, False);
  server_held = true;
  std::thread letting_go([&] {
    std::this_thread::sleep_for(1500ms);
    server_held = false;
    XUngrabServer(holder);
    XSync(holder, False);
  });
  EXPECT_TRUE(pump_until([&] { return releases == 1; }, 5s));
  letting_go.join();
  XCloseDisplay(holder);
  pump_for(300ms);  // whatever the loop still had queued
  g_main_context_release(nullptr);

  EXPECT_EQ(releases_while_held, 1) << "the watch waited for the stalled fence instead of giving up";
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(releases, 1);
}

// A quick tap after a tap, at a typist's pace, while the main loop is busy elsewhere: the loop reads
// the first release and the second press together, before the first press's watch could hand its
// release over.
TEST_F(X11Shortcuts, AKeyPressedAgainBeforeTheLoopHasTakenItsReleaseIsANewPress) {
  auto service = platform::system_shortcut_service();
  Told told;
  ASSERT_TRUE(service->register_shortcut(1, keys("F6"), told.handler()));
  // Owned by this thread, as in the program, so no watch can run the loop itself.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  type("keydown F6");
  ASSERT_TRUE(pump_until([&] { return told.count(KeyState::pressed) == 1; }));
  type("keyup F6");
  std::this_thread::sleep_for(200ms);  // the watch has seen the key up and waits for the loop
  type("keydown F6");
  std::this_thread::sleep_for(100ms);
  type("keyup F6");
  EXPECT_TRUE(pump_until([&] { return told.count(KeyState::released) == 2; }));
  pump_for(300ms);  // a late watch reports nothing more
  g_main_context_release(nullptr);

  std::lock_guard guard(told.lock);
  std::vector<KeyState> states;
  for (const auto& call : told.calls) states.push_back(call.first);
  EXPECT_EQ(states, (std::vector<KeyState>{KeyState::pressed, KeyState::released, KeyState::pressed, KeyState::released}));
}

// The shell as the hotkey module sees it, safe to emit to from the release watches.
class RecordingApp : public shell::App {
 public:
  RecordingApp() : App(context(), runtime()) {}
  void emit(const std::string& event, const shell::Json& payload) override {
    std::lock_guard guard(lock);
    events.emplace_back(event, payload);
  }
  shell::Window* window(std::string_view) override { return nullptr; }
  void exit(int) override {}
  void run_on_main(std::function<void()> work) override { work(); }

  std::vector<std::pair<std::string, shell::Json>> taken(const std::string& event) {
    std::lock_guard guard(lock);
    std::vector<std::pair<std::string, shell::Json>> out;
    for (const auto& e : events) {
      if (e.first == event) out.push_back(e);
    }
    return out;
  }

  std::mutex lock;
  std::vector<std::pair<std::string, shell::Json>> events;

 private:
  static const shell::Context& context() {
    static const shell::Context built = *shell::application_context();
    return built;
  }
  static shell::Runtime& runtime() {
    static shell::Runtime pools(1);
    return pools;
  }
};

// The real service with every request written down.
class CountingService : public platform::ShortcutService {
 public:
  explicit CountingService(std::shared_ptr<platform::ShortcutService> real) : real_(std::move(real)) {}
  Status register_shortcut(std::uint32_t id, const ShortcutKeys& k, platform::ShortcutHandler handler) override {
    calls.push_back("register " + std::to_string(id));
    return real_->register_shortcut(id, k, std::move(handler));
  }
  Status unregister_shortcut(std::uint32_t id) override {
    calls.push_back("unregister " + std::to_string(id));
    return real_->unregister_shortcut(id);
  }
  std::vector<std::string> calls;

 private:
  std::shared_ptr<platform::ShortcutService> real_;
};

class HotkeyOnX11 : public testing::XDisplayTest {
 protected:
  void SetUp() override {
    XDisplayTest::SetUp();
    if (IsSkipped()) return;
    folder_ = fs::temp_directory_path() / ("quorel-hotkey-x11-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    app_.manage(std::make_shared<ConfigStore>(folder_ / "config.json", nlohmann::json::object()));
    app_.manage(std::make_shared<HotkeyState>(service_, [this] { return now_.load(); }));
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  bool released() {
    HotkeyState& state = hotkey_state(app_);
    std::lock_guard guard(state.pressed_lock);
    return !state.pressed_at.has_value();
  }
  std::string log_of(const std::function<void()>& work) {
    ::testing::internal::CaptureStdout();
    work();
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\])");
    return std::regex_replace(::testing::internal::GetCapturedStdout(), stamp, "");
  }

  fs::path folder_;
  RecordingApp app_;
  std::shared_ptr<CountingService> service_ = std::make_shared<CountingService>(platform::system_shortcut_service());
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{}};
};

TEST_F(HotkeyOnX11, TheLongPressStartsAtOneSecondOfTheInjectedClock) {
  ASSERT_TRUE(register_hotkey(app_, "Shift+F7"));
  for (const auto held : {999ms, 1000ms}) {
    type("keydown shift+F7");
    ASSERT_TRUE(pump_until([&] { return !released(); }));
    now_ = now_.load() + held;
    type("keyup F7 keyup shift");
    ASSERT_TRUE(pump_until([&] { return released(); }));
  }
  EXPECT_EQ(app_.taken("hotkey-pressed").size(), 2u);
  const auto long_presses = app_.taken("hotkey-long-press");
  ASSERT_EQ(long_presses.size(), 1u);
  EXPECT_EQ(long_presses[0].second, shell::Json(1000));
}

TEST_F(HotkeyOnX11, TheCancelShortcutIsGrabbedOnceAndLetGoOnce) {
  set_cancel_shortcut(app_, true);
  set_cancel_shortcut(app_, true);
  type("key Escape");
  ASSERT_TRUE(pump_until([&] { return app_.taken("cancel-recording").size() == 1; }));
  set_cancel_shortcut(app_, false);
  set_cancel_shortcut(app_, false);
  EXPECT_EQ(service_->calls, (std::vector<std::string>{"register 114", "unregister 114"}));
  type("key Escape");
  pump_for(300ms);
  EXPECT_EQ(app_.taken("cancel-recording").size(), 1u);
  EXPECT_EQ(app_.taken("cancel-recording")[0].second, shell::Json(nullptr));
  OtherClient other;
  EXPECT_TRUE(other.grab("Escape", 0)) << "Escape went back to the other applications";
}

TEST_F(HotkeyOnX11, WithEscapeHeldElsewhereTheCancelShortcutWarnsOnceAndSendsNoUngrab) {
  OtherClient other;
  ASSERT_TRUE(other.grab("Escape", 0));
  const std::string lines = log_of([&] {
    set_cancel_shortcut(app_, true);
    set_cancel_shortcut(app_, false);
  });
  EXPECT_EQ(lines, "[quorel_lib::hotkey][WARN] [hotkey] cancel shortcut register failed: "
                   "another application already uses this shortcut\n");
  EXPECT_EQ(service_->calls, std::vector<std::string>{"register 114"});
}

TEST_F(HotkeyOnX11, ADictationShortcutOnEscapeSurvivesARecording) {
  ASSERT_TRUE(register_hotkey(app_, "Escape"));
  const std::string lines = log_of([&] {
    set_cancel_shortcut(app_, true);
    set_cancel_shortcut(app_, false);
  });
  EXPECT_NE(lines.find("[hotkey] cancel shortcut register failed: this program already uses this shortcut"),
            std::string::npos)
      << lines;
  type("key Escape");
  EXPECT_TRUE(pump_until([&] { return app_.taken("hotkey-pressed").size() == 1; }));
  EXPECT_EQ(app_.taken("cancel-recording").size(), 0u);
}

}  // namespace
}  // namespace quorel
