// Another X client that holds key combinations, as a second program using the same shortcuts
// would. Grabs each combination on the root window with and without CapsLock and NumLock, prints
// "ready" once all are held, and keeps them until its standard input closes (at most 10 minutes).
//   quorel_grab_holder COMBINATION...   e.g. grave F8 ctrl+shift+space Escape
// Combinations are keysym names with "ctrl+", "shift+", "alt+" or "super+" before them. Exits 1
// naming the combination that could not be grabbed.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

int last_error = 0;

int keep_error(Display*, XErrorEvent* event) {
  last_error = event->error_code;
  return 0;
}

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

unsigned modifier_with(Display* display, KeySym wanted) {
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned found = 0;
  for (int modifier = 0; modifier < 8 && found == 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + k];
      if (keycode != 0 && XkbKeycodeToKeysym(display, keycode, 0, 0) == wanted) found = 1u << modifier;
    }
  }
  XFreeModifiermap(map);
  return found;
}

bool grab(Display* display, const std::string& combination) {
  unsigned mask = 0;
  std::string rest = combination;
  for (std::size_t plus; (plus = rest.find('+')) != std::string::npos; rest = rest.substr(plus + 1)) {
    const std::string word = rest.substr(0, plus);
    if (word == "ctrl") mask |= ControlMask;
    else if (word == "shift") mask |= ShiftMask;
    else if (word == "alt") mask |= modifier_with(display, XK_Alt_L);
    else if (word == "super") mask |= modifier_with(display, XK_Super_L);
    else return false;
  }
  const KeySym sym = XStringToKeysym(rest.c_str());
  const KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
  if (keycode == 0) return false;
  const unsigned num_lock = modifier_with(display, XK_Num_Lock);
  for (unsigned locks : {0u, unsigned(LockMask), num_lock, num_lock | LockMask}) {
    XGrabKey(display, keycode, mask | locks, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);
  return last_error == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fprintf(stderr, "grab_holder: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(keep_error);
  for (int i = 1; i < argc; ++i) {
    if (!grab(display.get(), argv[i])) {
      std::fprintf(stderr, "grab_holder: cannot grab %s\n", argv[i]);
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  pollfd input{STDIN_FILENO, POLLIN, 0};
  char buffer[64];
  for (int waited_ms = 0; waited_ms < 600'000; waited_ms += 500) {
    if (poll(&input, 1, 500) > 0 && read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    while (XPending(display.get()) > 0) {  // the grabbed keys' events, unwanted
      XEvent event;
      XNextEvent(display.get(), &event);
    }
  }
  return 0;
}
