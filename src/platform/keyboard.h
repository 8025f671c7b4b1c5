#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "platform/main_thread.h"

namespace quorel::platform {

enum class Key { control, v };

struct KeyEvent {
  Key key = Key::control;
  bool down = true;
};

// Synthetic keys into the desktop's input stream; they reach whatever window has the focus.
class Keyboard {
 public:
  virtual ~Keyboard() = default;

  // Waits until the user holds no modifier key (Shift, Ctrl, Alt, Super...), at most until
  // `deadline`; false when one is still held then.
  virtual bool wait_for_modifiers_released(Clock::time_point deadline) = 0;

  // Injects the events in order and answers how many went in; it stops at the first refused one.
  virtual std::size_t inject(std::span<const KeyEvent> events) = 0;
};

// XTest on the X display the GTK main loop serves; the events are sent from that main thread,
// reached through `post`.
std::shared_ptr<Keyboard> system_keyboard(PostToMain post);

}  // namespace quorel::platform
