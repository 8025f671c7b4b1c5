/*
 * Turns a W3C key code into an X keycode, and finds the window that key events go to along with
 * its class names. The keycode lookup goes from the code to XKB position names, widens those with
 * the keyboard's aliases, then scans the server's key table, so the layout's symbols play no part.
 * The window side starts from the input focus, or from the pointer when there is no specific focus
 * window, and class names are sought upwards through the parents. Nothing is cached except the
 * fixed name table; the keyboard is read anew on each lookup.
 */
#include "platform/x11_keys.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <utility>

// Last: Xlib defines macros (Status, Bool, None) that would rename our own words.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace quorel::platform {
namespace {

struct KeyboardFree {
  // With True as the last argument Xlib ignores the mask and frees the whole description,
  // including the names that XkbGetNames attached to it.
  void operator()(XkbDescPtr keyboard) const { XkbFreeKeyboard(keyboard, 0, True); }
};
struct XFreeDeleter {
  void operator()(void* memory) const { XFree(memory); }
};

// XKB's names of the physical key positions (the ones an evdev or a PC keyboard map uses) for the
// W3C code names of the keys a shortcut can have; a key may carry either of two names.
std::vector<std::string> xkb_names_of(std::string_view code) {
  // Built once, on the first call; std::less<> lets find take the string_view without making a
  // string of it.
  static const std::map<std::string, std::vector<std::string>, std::less<>> names = [] {
    std::map<std::string, std::vector<std::string>, std::less<>> built = {
        {"Backquote", {"TLDE"}}, {"Enter", {"RTRN"}},     {"Space", {"SPCE"}},        {"Tab", {"TAB"}},
        {"Delete", {"DELE"}},    {"End", {"END"}},        {"Home", {"HOME"}},         {"Insert", {"INS", "INSE"}},
        {"PageDown", {"PGDN"}},  {"PageUp", {"PGUP"}},    {"ArrowDown", {"DOWN"}},    {"ArrowLeft", {"LEFT"}},
        {"ArrowRight", {"RGHT"}}, {"ArrowUp", {"UP"}},    {"Escape", {"ESC"}},        {"Pause", {"PAUS"}},
    };
    const auto two_digits = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
    for (int n = 1; n <= 9; ++n) built["Digit" + std::to_string(n)] = {"AE" + two_digits(n)};
    built["Digit0"] = {"AE10"};
    for (int n = 1; n <= 12; ++n) built["F" + std::to_string(n)] = {"FK" + two_digits(n)};
    // Letters are numbered from 1 within their row: V is at index 3 of the third string, so "KeyV"
    // becomes "AB04".
    const std::pair<const char*, const char*> rows[] = {{"QWERTYUIOP", "AD"}, {"ASDFGHJKL", "AC"}, {"ZXCVBNM", "AB"}};
    for (const auto& [letters, row] : rows) {
      for (int i = 0; letters[i] != '\0'; ++i) built[std::string("Key") + letters[i]] = {row + two_digits(i + 1)};
    }
    return built;
  }();
  auto found = names.find(code);
  return found == names.end() ? std::vector<std::string>{} : found->second;
}

// A four-character name such as "AE01" fills the array and has no terminating zero, so the length
// must be bounded.
std::string key_name(const char (&name)[XkbKeyNameLength]) { return std::string(name, strnlen(name, XkbKeyNameLength)); }

// The WM_CLASS names of `window` itself; empty without them.
std::vector<std::string> own_class(Display* display, Window window) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return {};
  std::unique_ptr<char, XFreeDeleter> name(hint.res_name);
  std::unique_ptr<char, XFreeDeleter> type(hint.res_class);
  // A window with the property yields exactly two entries, blank where a name is null, so callers
  // can use empty() to test for the property itself.
  return {name ? name.get() : "", type ? type.get() : ""};
}

}  // namespace

Result<unsigned> keycode_of(Display* display, std::string_view code) {
  const std::vector<std::string> wanted = xkb_names_of(code);
  if (wanted.empty()) return fail("the key " + std::string(code) + " is not on this keyboard");
  std::unique_ptr<XkbDescRec, KeyboardFree> keyboard(XkbGetMap(display, 0, XkbUseCoreKbd));
  if (!keyboard || XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard.get()) != Success ||
      keyboard->names == nullptr || keyboard->names->keys == nullptr) {
    return fail("cannot read the key names of the keyboard");
  }
  std::vector<std::string> accepted = wanted;
  for (int i = 0; i < keyboard->names->num_key_aliases; ++i) {
    const XkbKeyAliasRec& alias = keyboard->names->key_aliases[i];
    // Compares with `wanted`, not the growing `accepted`, so one alias step is followed and the
    // vector being extended is not the one iterated.
    for (const std::string& name : wanted) {
      if (key_name(alias.alias) == name) accepted.push_back(key_name(alias.real));
    }
  }
  // The counter is an int because the upper bound may be 255, which an 8-bit counter could never
  // pass.
  for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code; ++keycode) {
    const std::string name = key_name(keyboard->names->keys[keycode].name);
    if (keycode == 0 || name.empty()) continue;
    for (const std::string& candidate : accepted) {
      if (name == candidate) return static_cast<unsigned>(keycode);
    }
  }
  return fail("the key " + std::string(code) + " is not on this keyboard");
}


unsigned long focused_window(Display* display) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  if (focus == None) return 0;
  // PointerRoot is a marker, not a window, so it must not be returned as one; focus on the root is
  // handled the same way.
  if (focus != PointerRoot && focus != root) return focus;
  // Keys follow the pointer: down from the root to the first window that names its application
  // (a window manager's frame does not).
  Window at = root;
  for (int depth = 0; depth < 8; ++depth) {
    Window pointer_root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // The child is None once the pointer is over no deeper window, which leaves `at` on the last
    // one reached, even if that has no class.
    if (!XQueryPointer(display, at, &pointer_root, &child, &x, &y, &wx, &wy, &mask) || child == None) break;
    at = child;
    if (!own_class(display, at).empty()) break;
  }
  return at == root ? 0 : at;
}

std::vector<std::string> window_class(Display* display, unsigned long window) {
  const Window root = DefaultRootWindow(display);
  // The root's own class is not consulted, and a failed parent lookup gives 0, which also ends the
  // climb.
  for (Window at = window; at != 0 && at != root;) {
    if (auto names = own_class(display, at); !names.empty()) return names;
    at = parent_window(display, at);
  }
  return {};
}

unsigned long parent_window(Display* display, unsigned long window) {
  Window tree_root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &tree_root, &parent, &children, &count)) return 0;
  // Xlib allocates the child list even though only the parent is wanted, so it has to be freed
  // here.
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  return parent;
}

}  // namespace quorel::platform
