#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/main_thread.h"

namespace quorel::platform {

// The V key is the one that types the Latin v in some group of the layout, sent with that group in
// force, so that applications read Ctrl+V on every layout; with no Latin group at all a spare key
// is bound to v for the moment.
enum class Key { control, shift, alt, v };

struct KeyEvent {
  Key key = Key::control;
  bool down = true;
};

// The application whose window has the keyboard focus, as far as the desktop tells.
struct FocusedWindow {
  // The WM_CLASS names (instance, then class); empty when keys go nowhere or the window has none.
  std::vector<std::string> window_class;
  // An installed desktop entry of the TerminalEmulator category names the window's class (as its
  // own name, its StartupWMClass or its program's name).
  bool terminal = false;
};

// Synthetic keys into the desktop's input stream; they reach whatever window has the focus.
class Keyboard {
 public:
  virtual ~Keyboard() = default;

  // Waits until the user holds no key, modifiers (Shift, Ctrl, Alt, Super...) and the keys of
  // global shortcuts above all, at most until `deadline`; false when one is still held then.
  virtual bool wait_for_keys_released(Clock::time_point deadline) = 0;

  // The window that has the keyboard focus now.
  virtual FocusedWindow focused_window() = 0;

  // Injects the events in order and answers how many went in; it stops at the first refused one.
  virtual std::size_t inject(std::span<const KeyEvent> events) = 0;
};

// XTest on the X display the GTK main loop serves; the events are sent from that main thread,
// reached through `post`.
std::shared_ptr<Keyboard> system_keyboard(PostToMain post);

// The user's keyboard map back at start: unbinds the spare key that a run killed while it was bound
// left behind, as its record in `record_folder` names it. This run's bindings are recorded there
// from now on. Main thread, before the first keystroke.
void restore_keyboard_map(const std::filesystem::path& record_folder);

// Unbinds this run's spare key now, as the program ends. Main thread.
void release_spare_key();

}  // namespace quorel::platform
