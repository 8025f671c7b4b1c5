#include "platform/keyboard.h"

#include "platform/file.h"
#include "platform/x11_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#undef Status

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
struct XFreeDeleter {
  void operator()(void* memory) const { XFree(memory); }
};
struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
struct StrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
struct ListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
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

// A key without symbols that we bound to v, unbound again once no paste has used it for a while,
// or when the program ends. While it is bound, a file in `record_folder` names it, so that the next
// run unbinds it when this one is killed first. Main thread only.
struct SpareKey {
  KeyCode code = 0;
  guint unbind_timer = 0;
  std::filesystem::path record_folder;  // empty: bindings are not recorded
};
SpareKey spare;

void bind(Display* x, KeyCode code, KeySym lower, KeySym upper) {
  KeySym symbols[] = {lower, upper};
  XChangeKeyboardMapping(x, code, static_cast<int>(std::size(symbols)), symbols, 1);
}

// Each X display has its own keyboard map, and so its own record.
std::filesystem::path spare_record(Display* x) {
  std::string name = DisplayString(x);
  std::replace_if(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) == 0 && c != '.'; }, '_');
  return spare.record_folder / ("spare-key-" + name);
}

// Unbinds `code` when it still types exactly what we bound to it: after a new layout it may carry
// the layout's own symbols, which stay. The core map repeats a key's one group in the second.
void unbind_if_ours(Display* x, KeyCode code) {
  int per_key = 0;
  std::unique_ptr<KeySym, XFreeDeleter> symbols(XGetKeyboardMapping(x, code, 1, &per_key));
  if (!symbols || per_key < 2 || symbols.get()[0] != XK_v || symbols.get()[1] != XK_V) return;
  for (int i = 2; i < per_key; ++i) {
    const KeySym ours = i % 2 == 0 ? XK_v : XK_V;
    if (symbols.get()[i] != NoSymbol && (i >= 4 || symbols.get()[i] != ours)) return;
  }
  bind(x, code, NoSymbol, NoSymbol);
}

// Unbinds the spare key and forgets it and its record. Main thread.
void unbind_spare(Display* x) {
  if (spare.unbind_timer != 0) g_source_remove(spare.unbind_timer);
  spare.unbind_timer = 0;
  if (spare.code != 0) unbind_if_ours(x, spare.code);
  XSync(x, False);
  spare.code = 0;
  if (!spare.record_folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove(spare_record(x), ignored);
  }
}

// Runs `work` with the X display of the main loop, its failures trapped; nothing without one.
template <class Work>
void with_display(Work work) {
  GdkDisplay* display = gdk_x11_display();
  if (display == nullptr) return;
  gdk_x11_display_error_trap_push(display);
  work(GDK_DISPLAY_XDISPLAY(display));
  gdk_x11_display_error_trap_pop_ignored(display);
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
      // Recorded before it is bound: a run killed in between leaves at most a record of nothing.
      if (!spare.record_folder.empty()) {
        (void)write_file_atomically(spare_record(x), std::to_string(spare.code) + "\n", 0600);
      }
      bind(x, spare.code, XK_v, XK_V);
    }
  }
  if (spare.unbind_timer != 0) g_source_remove(spare.unbind_timer);
  spare.unbind_timer = 0;
  if (spare.code == 0) return 0;
  spare.unbind_timer = g_timeout_add_seconds(kSpareHoldSeconds, [](gpointer) -> gboolean {
    spare.unbind_timer = 0;
    with_display(unbind_spare);
    return G_SOURCE_REMOVE;
  }, nullptr);
  return spare.code;
}

// The key that types the Latin v, and the group that makes it do so. Applications that match
// shortcuts by keysym (kitty, GNOME Console) read the keysym of the group in force when the key
// arrives, so with a non-Latin group active the keystroke goes in with a Latin one locked.
struct VKey {
  KeyCode code = 0;
  std::optional<int> group;  // the group to lock for the keystroke; none keeps the user's
};

// In the group in force first, then in any group: the V position of a PC keyboard when the group
// puts v there (QWERTY, QWERTZ, AZERTY), else the key that carries v in it (Dvorak, Colemak); with
// no Latin group at all, a spare key bound to v. A code of 0 when none can be had.
VKey v_key(Display* x) {
  std::unique_ptr<XkbDescRec, KeyboardFree> keyboard(XkbGetMap(x, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
  XkbStateRec state{};
  if (!keyboard || XkbGetState(x, XkbUseCoreKbd, &state) != Success) return {};
  auto types_v = [&](unsigned code, int group) {
    if (code < keyboard->min_key_code || code > keyboard->max_key_code || XkbKeyNumGroups(keyboard.get(), code) == 0) {
      return false;
    }
    // A key with fewer groups than the one asked for wraps or clamps it as its own map says.
    unsigned consumed = 0;
    KeySym symbol = NoSymbol;
    XkbTranslateKeyCode(keyboard.get(), static_cast<KeyCode>(code), XkbBuildCoreState(0, group), &consumed, &symbol);
    return symbol == XK_v;
  };
  int groups = 1;
  for (unsigned code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
    groups = std::max(groups, static_cast<int>(XkbKeyNumGroups(keyboard.get(), code)));
  }
  const auto position = keycode_of(x, "KeyV");
  std::vector<int> order = {state.group};
  for (int group = 0; group < groups; ++group) {
    if (group != state.group) order.push_back(group);
  }
  for (int group : order) {
    const std::optional<int> lock = group == state.group ? std::nullopt : std::optional<int>(group);
    if (position && types_v(*position, group)) return {static_cast<KeyCode>(*position), lock};
    for (unsigned code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
      if (code != spare.code && types_v(code, group)) return {static_cast<KeyCode>(code), lock};
    }
  }
  const bool still_bound = spare.code != 0 && types_v(spare.code, state.group);
  return {spare_v(x, keyboard.get(), still_bound ? spare.code : 0), std::nullopt};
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

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether an installed desktop entry of the TerminalEmulator category names one of these window
// class names: as its own name ("kitty.desktop"), its last reverse-domain part
// ("org.gnome.Console.desktop"), its StartupWMClass or its program's name (kgx). Any thread.
bool names_a_terminal(const std::vector<std::string>& window_class) {
  std::vector<std::string> wanted;
  for (const std::string& name : window_class) {
    if (!name.empty()) wanted.push_back(lower(name));
  }
  auto named = [&](const char* name) {
    return name != nullptr && std::find(wanted.begin(), wanted.end(), lower(name)) != wanted.end();
  };
  std::unique_ptr<GList, ListFree> entries(g_app_info_get_all());
  for (GList* at = entries.get(); at != nullptr; at = at->next) {
    if (!G_IS_DESKTOP_APP_INFO(at->data)) continue;
    auto* entry = G_DESKTOP_APP_INFO(at->data);
    const char* categories = g_desktop_app_info_get_categories(entry);
    if (categories == nullptr) continue;
    std::unique_ptr<gchar*, StrvFree> listed(g_strsplit(categories, ";", -1));
    if (!g_strv_contains(listed.get(), "TerminalEmulator")) continue;
    std::string id = g_app_info_get_id(G_APP_INFO(entry)) != nullptr ? g_app_info_get_id(G_APP_INFO(entry)) : "";
    if (id.ends_with(".desktop")) id.resize(id.size() - std::string_view(".desktop").size());
    const std::size_t dot = id.rfind('.');
    const std::string last_part = dot == std::string::npos ? id : id.substr(dot + 1);
    const char* program = g_app_info_get_executable(G_APP_INFO(entry));
    std::unique_ptr<gchar, GFree> program_name(program != nullptr ? g_path_get_basename(program) : nullptr);
    if (named(id.c_str()) || named(last_part.c_str()) || named(g_desktop_app_info_get_startup_wm_class(entry)) ||
        named(program_name.get())) {
      return true;
    }
  }
  return false;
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
  const VKey v = wants_v ? v_key(x) : VKey{};
  // The server takes the group lock and the XTest events in the order they are sent, so the keys
  // go in with the Latin group in force and every client sees the user's group again after them.
  XkbStateRec before{};
  const bool relock = v.group && XkbGetState(x, XkbUseCoreKbd, &before) == Success;
  if (relock) XkbLockGroup(x, XkbUseCoreKbd, static_cast<unsigned>(*v.group));
  if (gdk_x11_display_error_trap_pop(display) != 0) return 0;
  std::size_t sent = 0;
  for (const KeyEvent& event : events) {
    const KeyCode code = keycode(x, event.key, v.code);
    if (code == 0) break;  // the keyboard has no such key
    gdk_x11_display_error_trap_push(display);
    const int queued = XTestFakeKeyEvent(x, code, event.down ? True : False, CurrentTime);
    XSync(x, False);
    if (gdk_x11_display_error_trap_pop(display) != 0 || queued == 0) break;
    ++sent;
  }
  if (relock) {
    gdk_x11_display_error_trap_push(display);
    XkbLockGroup(x, XkbUseCoreKbd, before.locked_group);
    XSync(x, False);
    gdk_x11_display_error_trap_pop_ignored(display);
  }
  return sent;
}

class XTestKeyboard final : public Keyboard {
 public:
  explicit XTestKeyboard(PostToMain post) : post_(std::move(post)) {}

  bool wait_for_keys_released(Clock::time_point deadline) override {
    for (;;) {
      auto held = call_on_main<std::optional<bool>>(post_, [] { return key_held(); },
                                                    std::min(deadline, Clock::now() + kMainLimit));
      if (held && (!*held || !**held)) return true;  // released, or no keyboard to ask
      if (Clock::now() + kPollInterval >= deadline) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  FocusedWindow focused_window() override {
    auto names = call_on_main<std::vector<std::string>>(post_, [] {
                   GdkDisplay* display = gdk_x11_display();
                   if (display == nullptr) return std::vector<std::string>{};
                   Display* x = GDK_DISPLAY_XDISPLAY(display);
                   gdk_x11_display_error_trap_push(display);
                   auto names = window_class(x, platform::focused_window(x));
                   // The window may be gone meanwhile: then its names are no longer anybody's.
                   if (gdk_x11_display_error_trap_pop(display) != 0) return std::vector<std::string>{};
                   return names;
                 }, Clock::now() + kMainLimit).value_or(std::vector<std::string>{});
    // Read here, off the main thread: the first look at the desktop entries reads every file.
    const bool terminal = !names.empty() && names_a_terminal(names);
    return {std::move(names), terminal};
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

void restore_keyboard_map(const std::filesystem::path& record_folder) {
  spare.record_folder = record_folder;
  with_display([](Display* x) {
    const std::filesystem::path record = spare_record(x);
    auto file = open_regular_for_reading(record, 16);
    if (!file) return;
    char text[16] = {};
    const ssize_t length = ::read(file->get(), text, sizeof text - 1);
    char* end = nullptr;
    const long code = length > 0 ? std::strtol(text, &end, 10) : 0;
    if (code >= 8 && code <= 255 && end != text) unbind_if_ours(x, static_cast<KeyCode>(code));
    unbind_spare(x);
  });
}

void release_spare_key() { with_display(unbind_spare); }

}  // namespace quorel::platform
