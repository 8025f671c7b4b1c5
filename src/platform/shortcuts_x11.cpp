// Global shortcuts on X11: passive key grabs on the root window of a connection of our own. GDK's
// connection is left alone; its error handling must not see our grabs' refusals.
#include "log.h"
#include "platform/main_thread.h"
#include "platform/shortcuts.h"
#include "platform/x11_keys.h"

#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Last: Xlib defines macros (Status, Bool, None) that would rename our own words.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quorel_lib::hotkey";

// How often a held key is looked at to see whether it is up again.
constexpr auto kReleasePoll = 50ms;
// A request from another thread waits this long for the main loop to run it.
constexpr auto kMainLoopLimit = std::chrono::milliseconds(5s);
// A release waits this long for the main loop to read the events that came before it.
constexpr auto kFenceLimit = std::chrono::milliseconds(1s);
// A registration that the main loop takes up after the service has closed its connection.
constexpr char kStopped[] = "the shortcut service has stopped";

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayClose>;

struct ModifierMapFree {
  void operator()(XModifierKeymap* map) const { XFreeModifiermap(map); }
};

// Xlib reports errors to one handler for the whole process. While a trap is set, errors of the
// trapped connection are kept for it and every other connection's go on to the handler before.
std::mutex trap_lock;
Display* trapped_display = nullptr;
int trapped_error = 0;
XErrorHandler handler_before = nullptr;

int keep_error(Display* display, XErrorEvent* event) {
  if (display == trapped_display) {
    if (trapped_error == 0) trapped_error = event->error_code;
    return 0;
  }
  return handler_before != nullptr ? handler_before(display, event) : 0;
}

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : guard_(trap_lock), display_(display) {
    trapped_display = display;
    trapped_error = 0;
    handler_before = XSetErrorHandler(keep_error);
  }
  ~ErrorTrap() {
    XSync(display_, False);  // no error of ours may reach the handler before
    XSetErrorHandler(handler_before);
    trapped_display = nullptr;
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // The first error of the requests sent since the last check, once the server has answered them.
  int check() {
    XSync(display_, False);
    return std::exchange(trapped_error, 0);
  }

 private:
  std::lock_guard<std::mutex> guard_;
  Display* display_;
};

std::string error_text(Display* display, int code) {
  if (code == BadAccess) return "another application already uses this shortcut";
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return std::string("the X server refused the key grab: ") + text;
}

// Which of Mod1 to Mod5 the server gives Alt, the Windows key and NumLock.
struct ModifierBits {
  unsigned alt = 0;
  unsigned super = 0;
  unsigned num_lock = 0;
};

Result<ModifierBits> modifier_bits(Display* display) {
  std::unique_ptr<XModifierKeymap, ModifierMapFree> map(XGetModifierMapping(display));
  if (!map) return fail("cannot read the keyboard's modifier map");
  ModifierBits bits;
  for (int modifier = Mod1MapIndex; modifier <= Mod5MapIndex; ++modifier) {
    const unsigned mask = 1u << modifier;
    for (int k = 0; k < map->max_keypermod; ++k) {
      const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + k];
      if (keycode == 0) continue;
      for (int level = 0; level < 2; ++level) {
        const KeySym sym = XkbKeycodeToKeysym(display, keycode, 0, level);
        if ((sym == XK_Alt_L || sym == XK_Alt_R) && bits.alt == 0) bits.alt = mask;
        if ((sym == XK_Super_L || sym == XK_Super_R) && bits.super == 0) bits.super = mask;
        if (sym == XK_Num_Lock && bits.num_lock == 0) bits.num_lock = mask;
      }
    }
  }
  return bits;
}

// Puts `work` on the queue of the main loop; run at once when this thread may run the loop itself.
void post_to_main_loop(std::function<void()> work) {
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `work` on the thread of the main loop and answers its result, or none when the loop did not
// take it up within `limit`; work taken up late is never run. Grabs and key events stay there:
// Xlib's error handler is one for the whole process, and GDK sets and resets it on that thread.
// Work the loop has taken up gets `grace` longer to answer; past that it may still run after the
// caller has given up and gone, so it must own whatever it touches.
template <class T>
std::optional<T> run_on_main_loop(std::function<T()> work, std::chrono::milliseconds limit, Clock::duration grace) {
  return call_on_main<T>(post_to_main_loop, std::move(work), Clock::now() + limit, grace);
}

struct Registration {
  KeyCode keycode = 0;
  unsigned mask = 0;                 // the modifiers of the combination
  std::vector<unsigned> lock_masks;  // grabbed once with each, so CapsLock and NumLock do not matter
  std::shared_ptr<const ShortcutHandler> handler;
  // The latest press, held from its key press until its release is reported, by its key release
  // event or by its watch, whichever comes first; presses meanwhile are auto-repeat.
  std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
};

// The service's connections and registrations. Release watches and main-loop sources hold it too,
// so it outlives the service object; the grabbing connection closes with the service.
struct Shared {
  std::string broken;  // why no shortcut can be registered, when one cannot; set before sharing
  // Whether the server sends a key release only when the key goes up, not before every auto-repeat;
  // set before sharing.
  bool releases_are_real = false;

  std::mutex lock;
  std::map<std::uint32_t, Registration> registrations;
  bool stopping = false;
  std::condition_variable stop_wake;

  // Grabs and key events; used on the main loop's thread.
  std::recursive_mutex display_lock;
  DisplayHandle display;
  std::atomic<bool> drain_scheduled = false;

  // A connection of the watches' own, so polling never waits on the main thread's X traffic.
  std::mutex poll_lock;
  DisplayHandle poll_display;
};

using SharedRef = std::shared_ptr<Shared>;

void drain(const SharedRef& shared);

// A sync reads the key events that have arrived into Xlib's queue, where the readable watch does
// not see them; they are handled from an idle callback. Call with the display lock held.
void schedule_drain(const SharedRef& shared) {
  if (!shared->display || XQLength(shared->display.get()) == 0 || shared->drain_scheduled.exchange(true)) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const SharedRef& me = *static_cast<SharedRef*>(data);
        me->drain_scheduled = false;
        drain(me);
        return G_SOURCE_REMOVE;
      },
      new SharedRef(shared), [](gpointer data) { delete static_cast<SharedRef*>(data); });
}

bool key_is_down(Shared& shared, KeyCode keycode) {
  std::lock_guard guard(shared.poll_lock);
  char keys[32] = {};
  XQueryKeymap(shared.poll_display.get(), keys);
  return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

// Reads every event the server has sent until now and handles them.
void fence(const SharedRef& shared) {
  {
    std::lock_guard guard(shared->display_lock);
    if (!shared->display) return;
    XSync(shared->display.get(), False);
  }
  drain(shared);
}

void watch_release(const SharedRef& shared, std::uint32_t id, KeyCode keycode, std::shared_ptr<std::atomic<bool>> held) {
  try {
    std::thread([shared, id, keycode, held] {
      pthread_setname_np(pthread_self(), "quorel-hotkey");
      try {
        for (;;) {
          if (!held->load()) return;  // its key release event came first
          if (!key_is_down(*shared, keycode)) break;
          std::unique_lock guard(shared->lock);
          if (shared->stop_wake.wait_for(guard, kReleasePoll, [&] { return shared->stopping; })) return;
        }
        // Auto-repeats the server sent before the key went up may still be unread; they must
        // still find the key held, or they would count as a new press. A fence held up past its
        // limit gets no grace: the release is reported without it.
        run_on_main_loop<bool>(
            [shared] {
              fence(shared);
              return true;
            },
            kFenceLimit, Clock::duration::zero());
        if (!held->exchange(false)) return;
        std::shared_ptr<const ShortcutHandler> handler;
        {
          std::lock_guard guard(shared->lock);
          auto found = shared->registrations.find(id);
          if (!shared->stopping && found != shared->registrations.end()) handler = found->second.handler;
        }
        if (handler) (*handler)(KeyState::released);
      } catch (const std::exception& error) {
        held->store(false);
        log::error(kTarget, "[hotkey] release watch: {}", error.what());
      }
    }).detach();
  } catch (const std::exception& error) {
    held->store(false);
    log::error(kTarget, "[hotkey] cannot watch for the release: {}", error.what());
  }
}

void drain(const SharedRef& shared) {
  struct Change {
    KeyState state;
    std::uint32_t id;
    KeyCode keycode;
    std::shared_ptr<const ShortcutHandler> handler;
    std::shared_ptr<std::atomic<bool>> held;
  };
  std::vector<Change> changes;
  {
    std::lock_guard display_guard(shared->display_lock);
    Display* display = shared->display.get();
    if (display == nullptr) return;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      std::lock_guard guard(shared->lock);
      if (event.type == KeyRelease && shared->releases_are_real) {
        // A release read with the presses after it ends its press before them: a key let go and
        // pressed again while the watch still waits for its poll or its fence is a new press, not
        // an auto-repeat. The modifiers may already be up.
        for (auto& [id, registration] : shared->registrations) {
          if (registration.keycode == event.xkey.keycode && registration.held->exchange(false)) {
            changes.push_back({KeyState::released, id, registration.keycode, registration.handler, registration.held});
          }
        }
        continue;
      }
      if (event.type != KeyPress) continue;
      constexpr unsigned kModifiers = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
      const unsigned modifiers = event.xkey.state & kModifiers;
      for (auto& [id, registration] : shared->registrations) {
        if (registration.keycode != event.xkey.keycode) continue;
        unsigned locks = 0;
        for (unsigned mask : registration.lock_masks) locks |= mask;
        if ((modifiers & ~locks) != registration.mask) continue;
        if (!registration.held->load()) {
          // Each press has a flag of its own: a watch left over from the press before must not end it.
          registration.held = std::make_shared<std::atomic<bool>>(true);
          changes.push_back({KeyState::pressed, id, registration.keycode, registration.handler, registration.held});
        }
        break;
      }
    }
  }
  for (Change& change : changes) {
    try {
      (*change.handler)(change.state);
    } catch (const std::exception& error) {
      log::error(kTarget, "[hotkey] {} handler: {}", change.state == KeyState::pressed ? "press" : "release", error.what());
    }
    if (change.state == KeyState::pressed) watch_release(shared, change.id, change.keycode, change.held);
  }
}

Status grab(const SharedRef& shared, std::uint32_t id, const ShortcutKeys& keys, ShortcutHandler handler) {
  if (!shared->broken.empty()) return fail(shared->broken);
  std::lock_guard display_guard(shared->display_lock);
  Display* display = shared->display.get();
  if (display == nullptr) return fail(kStopped);
  Registration registration;
  registration.handler = std::make_shared<const ShortcutHandler>(std::move(handler));
  {
    ErrorTrap trap(display);
    auto keycode = keycode_of(display, keys.code);
    if (trap.check() != 0 && keycode) keycode = fail(std::string("cannot read the key names of the keyboard"));
    if (!keycode) return fail(keycode.error());
    auto bits = modifier_bits(display);
    if (trap.check() != 0 && bits) bits = fail(std::string("cannot read the keyboard's modifier map"));
    if (!bits) return fail(bits.error());
    registration.keycode = static_cast<KeyCode>(*keycode);
    if (keys.modifiers.ctrl) registration.mask |= ControlMask;
    if (keys.modifiers.shift) registration.mask |= ShiftMask;
    if (keys.modifiers.alt) {
      if (bits->alt == 0) return fail("the keyboard has no Alt modifier");
      registration.mask |= bits->alt;
    }
    if (keys.modifiers.super) {
      if (bits->super == 0) return fail("the keyboard has no Super modifier");
      registration.mask |= bits->super;
    }
    registration.lock_masks = {0, LockMask};
    if (bits->num_lock != 0 && (registration.mask & bits->num_lock) == 0) {
      registration.lock_masks.push_back(bits->num_lock);
      registration.lock_masks.push_back(bits->num_lock | LockMask);
    }

    {
      // X11 tells a client nothing when it grabs a combination it already holds, and one
      // ungrab would then end both registrations.
      std::lock_guard guard(shared->lock);
      for (const auto& [other_id, other] : shared->registrations) {
        if (other_id == id || (other.keycode == registration.keycode && other.mask == registration.mask)) {
          return fail("this program already uses this shortcut");
        }
      }
    }

    // One round trip for all of them: at start, each would wait for the X server's turn on
    // processors that the web process keeps busy.
    const Window root = DefaultRootWindow(display);
    for (unsigned locks : registration.lock_masks) {
      XGrabKey(display, registration.keycode, registration.mask | locks, root, False, GrabModeAsync, GrabModeAsync);
    }
    if (const int error = trap.check(); error != 0) {
      // All or nothing: a combination grabbed only with NumLock off would work by chance. Releasing
      // a combination this connection does not hold leaves another client's grab of it alone.
      for (unsigned locks : registration.lock_masks) {
        XUngrabKey(display, registration.keycode, registration.mask | locks, root);
      }
      trap.check();
      schedule_drain(shared);
      return fail(error_text(display, error));
    }
  }
  {
    std::lock_guard guard(shared->lock);
    shared->registrations.emplace(id, std::move(registration));
  }
  schedule_drain(shared);
  return {};
}

Status ungrab(const SharedRef& shared, std::uint32_t id) {
  if (!shared->broken.empty()) return fail(shared->broken);
  Registration registration;
  {
    std::lock_guard guard(shared->lock);
    auto found = shared->registrations.find(id);
    if (found == shared->registrations.end()) return fail("no shortcut is registered under id " + std::to_string(id));
    registration = std::move(found->second);
    shared->registrations.erase(found);
  }
  std::lock_guard display_guard(shared->display_lock);
  Display* display = shared->display.get();
  int error = 0;
  {
    ErrorTrap trap(display);
    for (unsigned locks : registration.lock_masks) {
      XUngrabKey(display, registration.keycode, registration.mask | locks, DefaultRootWindow(display));
    }
    error = trap.check();
  }
  schedule_drain(shared);
  if (error != 0) return fail(error_text(display, error));
  return {};
}

class X11ShortcutService final : public ShortcutService {
 public:
  X11ShortcutService() : shared_(std::make_shared<Shared>()) {
    shared_->display.reset(XOpenDisplay(nullptr));
    shared_->poll_display.reset(XOpenDisplay(nullptr));
    Display* display = shared_->display.get();
    if (display == nullptr || !shared_->poll_display) {
      shared_->broken = "cannot open the X display";
      return;
    }
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) {
      shared_->broken = "the X server has no keyboard extension";
      return;
    }
    {
      ErrorTrap trap(display);
      // Held keys then repeat as presses alone; a release is reported only when the key goes up.
      Bool supported = False;
      XkbSetDetectableAutoRepeat(display, True, &supported);
      shared_->releases_are_real = trap.check() == 0 && supported == True;
    }
    watch_ = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, ConnectionNumber(display), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          drain(*static_cast<SharedRef*>(data));
          return G_SOURCE_CONTINUE;
        },
        new SharedRef(shared_), [](gpointer data) { delete static_cast<SharedRef*>(data); });
  }

  ~X11ShortcutService() override {
    {
      std::lock_guard guard(shared_->lock);
      shared_->stopping = true;
      shared_->registrations.clear();
    }
    shared_->stop_wake.notify_all();
    if (watch_ != 0) g_source_remove(watch_);
    // Closing the connection ends its grabs.
    std::lock_guard guard(shared_->display_lock);
    shared_->display.reset();
  }

  // The work holds its own copies: taken up just before the limit, it may outlast this call.
  Status register_shortcut(std::uint32_t id, const ShortcutKeys& keys, ShortcutHandler handler) override {
    return on_main_loop([shared = shared_, id, keys, handler = std::move(handler)] { return grab(shared, id, keys, handler); });
  }

  Status unregister_shortcut(std::uint32_t id) override {
    return on_main_loop([shared = shared_, id] { return ungrab(shared, id); });
  }

 private:
  // A grab taken up just before the limit gets the usual grace to finish, so the caller learns its
  // outcome instead of leaving it registered behind a failure.
  static Status on_main_loop(std::function<Status()> work) {
    if (auto outcome = run_on_main_loop<Status>(std::move(work), kMainLoopLimit, kMainThreadGrace)) return std::move(*outcome);
    return fail("receiving on a closed channel");
  }

  SharedRef shared_;
  guint watch_ = 0;
};

}  // namespace

std::shared_ptr<ShortcutService> system_shortcut_service() { return std::make_shared<X11ShortcutService>(); }

}  // namespace quorel::platform
