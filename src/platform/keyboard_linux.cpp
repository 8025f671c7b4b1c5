#include "platform/keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;

// How long one request may wait for the main loop to take it up.
constexpr auto kMainLimit = 1s;
constexpr auto kPollInterval = 10ms;

struct ModifierMapFree {
  void operator()(XModifierKeymap* map) const { XFreeModifiermap(map); }
};

// GDK's own connection: requests on it share GDK's error traps, so a refused request is reported
// here instead of ending the process in Xlib's default error handler. Main thread only.
GdkDisplay* gdk_x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return display;
}

// Whether any key bound to a modifier is down right now; none without an X display. Main thread.
std::optional<bool> modifier_held() {
  GdkDisplay* display = gdk_x11_display();
  if (display == nullptr) return std::nullopt;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::unique_ptr<XModifierKeymap, ModifierMapFree> map(XGetModifierMapping(x));
  if (!map) return std::nullopt;
  char keys[32] = {};
  XQueryKeymap(x, keys);
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    const unsigned code = map->modifiermap[i];
    if (code != 0 && (static_cast<unsigned char>(keys[code / 8]) & (1u << (code % 8))) != 0) return true;
  }
  return false;
}

KeySym keysym(Key key) { return key == Key::control ? XK_Control_L : XK_v; }

// Sends each event on its own and checks it, so the count says exactly how many went in. Main thread.
std::size_t inject_now(const std::vector<KeyEvent>& events) {
  GdkDisplay* display = gdk_x11_display();
  if (display == nullptr) return 0;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x, &event_base, &error_base, &major, &minor)) return 0;
  std::size_t sent = 0;
  for (const KeyEvent& event : events) {
    const KeyCode code = XKeysymToKeycode(x, keysym(event.key));
    if (code == 0) break;  // the layout has no such key
    gdk_x11_display_error_trap_push(display);
    const int queued = XTestFakeKeyEvent(x, code, event.down ? True : False, CurrentTime);
    XSync(x, False);
    if (gdk_x11_display_error_trap_pop(display) != 0 || queued == 0) break;
    ++sent;
  }
  return sent;
}

class XTestKeyboard final : public Keyboard {
 public:
  explicit XTestKeyboard(PostToMain post) : post_(std::move(post)) {}

  bool wait_for_modifiers_released(Clock::time_point deadline) override {
    for (;;) {
      auto held = call_on_main<std::optional<bool>>(post_, [] { return modifier_held(); },
                                                    std::min(deadline, Clock::now() + kMainLimit));
      if (held && (!*held || !**held)) return true;  // released, or no keyboard to ask
      if (Clock::now() + kPollInterval >= deadline) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  std::size_t inject(std::span<const KeyEvent> events) override {
    std::vector<KeyEvent> copy(events.begin(), events.end());
    return call_on_main<std::size_t>(post_, [copy] { return inject_now(copy); }, Clock::now() + kMainLimit).value_or(0);
  }

 private:
  PostToMain post_;
};

}  // namespace

std::shared_ptr<Keyboard> system_keyboard(PostToMain post) { return std::make_shared<XTestKeyboard>(std::move(post)); }

}  // namespace quorel::platform
