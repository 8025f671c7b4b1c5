#include "platform/keyboard.h"

#include "platform/x11_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#undef Status

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;

// How long one request may wait for the main loop to take it up.
constexpr auto kMainLimit = 1s;
constexpr auto kPollInterval = 10ms;
// A spare key that types v stays bound this long after its last keystroke: the target reads the key
// with the keyboard map as it is when it gets there, which may be a while after we sent it.
constexpr guint kSpareHoldSeconds = 10;

struct KeyboardFree {
  void operator()(XkbDescPtr keyboard) const { XkbFreeKeyboard(keyboard, 0, True); }
};

// GDK's own connection: requests on it share GDK's error traps, so a refused request is reported
// here instead of ending the process in Xlib's default error handler. Main thread only.
GdkDisplay* gdk_x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return display;
}

// Whether any key is down right now; none without an X display. Main thread. A modifier would
// change the keystroke; a key of a global shortcut keeps the keyboard grabbed by the shortcut's
// owner while it is down, and the keystroke would go to that grab instead of the focused window.
std::optional<bool> key_held() {
  GdkDisplay* display = gdk_x11_display();
  if (display == nullptr) return std::nullopt;
  char keys[32] = {};
  XQueryKeymap(GDK_DISPLAY_XDISPLAY(display), keys);
  return std::any_of(std::begin(keys), std::end(keys), [](char bits) { return bits != 0; });
}

// A key without symbols that we bound to v, unbound again once no paste has used it for a while.
// Main thread only.
struct SpareKey {
  KeyCode code = 0;
  guint unbind_timer = 0;
};
SpareKey spare;

void bind(Display* x, KeyCode code, KeySym lower, KeySym upper) {
  KeySym symbols[] = {lower, upper};
  XChangeKeyboardMapping(x, code, static_cast<int>(std::size(symbols)), symbols, 1);
}

// A layout with no Latin group (Russian, Greek or Hebrew alone) has no key that applications read
// as V. For a while, a key that has no symbols types v; the map change reaches every client before
// the key does.
// `bound` is a key the map already gives v through us; 0 when a new layout has dropped our binding.
KeyCode spare_v(Display* x, XkbDescPtr keyboard, KeyCode bound) {
  spare.code = bound;
  for (int code = keyboard->max_key_code; spare.code == 0 && code > keyboard->min_key_code; --code) {
    if (XkbKeyNumGroups(keyboard, code) == 0) {
      spare.code = static_cast<KeyCode>(code);
      bind(x, spare.code, XK_v, XK_V);
    }
  }
  if (spare.unbind_timer != 0) g_source_remove(spare.unbind_timer);
  spare.unbind_timer = 0;
  if (spare.code == 0) return 0;
  spare.unbind_timer = g_timeout_add_seconds(kSpareHoldSeconds, [](gpointer) -> gboolean {
    if (GdkDisplay* display = gdk_x11_display(); display != nullptr) {
      Display* x = GDK_DISPLAY_XDISPLAY(display);
      gdk_x11_display_error_trap_push(display);
      bind(x, spare.code, NoSymbol, NoSymbol);
      XFlush(x);
      gdk_x11_display_error_trap_pop_ignored(display);
    }
    spare = {};
    return G_SOURCE_REMOVE;
  }, nullptr);
  return spare.code;
}

// The key that types the Latin v: the V position of a PC keyboard when a group of the layout puts v
// there (QWERTY, QWERTZ, AZERTY, also behind a non-Latin group that is active), else the key that
// carries v in some group (Dvorak, Colemak), else a spare key bound to v. 0 when none can be had.
KeyCode v_keycode(Display* x) {
  std::unique_ptr<XkbDescRec, KeyboardFree> keyboard(XkbGetMap(x, XkbKeySymsMask, XkbUseCoreKbd));
  if (!keyboard) return 0;
  auto types_v = [&](unsigned code) {
    if (code < keyboard->min_key_code || code > keyboard->max_key_code) return false;
    for (int group = 0; group < XkbKeyNumGroups(keyboard.get(), code); ++group) {
      if (XkbKeySymEntry(keyboard.get(), code, 0, group) == XK_v) return true;
    }
    return false;
  };
  if (auto position = keycode_of(x, "KeyV"); position && types_v(*position)) return static_cast<KeyCode>(*position);
  for (unsigned code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
    if (code != spare.code && types_v(code)) return static_cast<KeyCode>(code);
  }
  return spare_v(x, keyboard.get(), spare.code != 0 && types_v(spare.code) ? spare.code : 0);
}

KeyCode keycode(Display* x, Key key, KeyCode v) {
  switch (key) {
    case Key::control:
      return XKeysymToKeycode(x, XK_Control_L);
    case Key::shift:
      return XKeysymToKeycode(x, XK_Shift_L);
    case Key::alt:
      return XKeysymToKeycode(x, XK_Alt_L);
    default:
      return v;
  }
}

// Sends each event on its own and checks it, so the count says exactly how many went in. Main thread.
std::size_t inject_now(const std::vector<KeyEvent>& events) {
  GdkDisplay* display = gdk_x11_display();
  if (display == nullptr) return 0;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x, &event_base, &error_base, &major, &minor)) return 0;
  gdk_x11_display_error_trap_push(display);
  const bool wants_v = std::any_of(events.begin(), events.end(), [](const KeyEvent& event) { return event.key == Key::v; });
  const KeyCode v = wants_v ? v_keycode(x) : 0;
  if (gdk_x11_display_error_trap_pop(display) != 0) return 0;
  std::size_t sent = 0;
  for (const KeyEvent& event : events) {
    const KeyCode code = keycode(x, event.key, v);
    if (code == 0) break;  // the keyboard has no such key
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
      auto held = call_on_main<std::optional<bool>>(post_, [] { return key_held(); },
                                                    std::min(deadline, Clock::now() + kMainLimit));
      if (held && (!*held || !**held)) return true;  // released, or no keyboard to ask
      if (Clock::now() + kPollInterval >= deadline) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  std::vector<std::string> focused_window_class() override {
    return call_on_main<std::vector<std::string>>(post_, [] {
             GdkDisplay* display = gdk_x11_display();
             if (display == nullptr) return std::vector<std::string>{};
             Display* x = GDK_DISPLAY_XDISPLAY(display);
             gdk_x11_display_error_trap_push(display);
             auto names = window_class(x, focused_window(x));
             // The window may be gone meanwhile: then its names are no longer anybody's.
             if (gdk_x11_display_error_trap_pop(display) != 0) return std::vector<std::string>{};
             return names;
           }, Clock::now() + kMainLimit).value_or(std::vector<std::string>{});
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
