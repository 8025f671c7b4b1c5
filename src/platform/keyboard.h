#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/main_thread.h"

namespace quorel::platform {

// The V key is the one that types the Latin v in some group of the layout, so that applications
// read Ctrl+V on every layout; with no Latin group at all a spare key types it for the moment.
enum class Key { control, shift, alt, v };

struct KeyEvent {
  Key key = Key::control;
  bool down = true;
};

// Synthetic keys into the desktop's input stream; they reach whatever window has the focus.
class Keyboard {
 public:
  virtual ~Keyboard() = default;

  // Waits until the user holds no key, modifiers (Shift, Ctrl, Alt, Super...) and the keys of
  // global shortcuts above all, at most until `deadline`; false when one is still held then.
  virtual bool wait_for_modifiers_released(Clock::time_point deadline) = 0;

  // The WM_CLASS names (instance, then class) of the window that has the keyboard focus; empty
  // when keys go nowhere or it has none.
  virtual std::vector<std::string> focused_window_class() = 0;

  // Injects the events in order and answers how many went in; it stops at the first refused one.
  virtual std::size_t inject(std::span<const KeyEvent> events) = 0;
};

// XTest on the X display the GTK main loop serves; the events are sent from that main thread,
// reached through `post`.
std::shared_ptr<Keyboard> system_keyboard(PostToMain post);

}  // namespace quorel::platform
