#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "result.h"

namespace quorel::platform {

enum class KeyState { pressed, released };

struct ShortcutModifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;  // the Windows key
};

// A key combination: the main key by its physical position, named as the W3C KeyboardEvent.code
// names it ("KeyA", "Digit1", "Backquote", "F8"), so a shortcut stays on the same key whatever the
// keyboard layout; and the modifiers that must be held with it, no more and no fewer.
struct ShortcutKeys {
  std::string code;
  ShortcutModifiers modifiers;
};

// Called with `pressed` once per press, however long the keys are held, and with `released` once
// the main key is seen up again.
using ShortcutHandler = std::function<void(KeyState)>;

// System-wide shortcuts: a registered combination is taken away from every other application and
// reported to its handler instead. Presses are delivered on the main thread; releases on a thread
// that watches the key of that one press. Register and unregister may be called from any thread.
class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  // Fails with a text when another application or this one already holds the combination, or the
  // key does not exist on this keyboard. Nothing stays registered after a failure.
  virtual Status register_shortcut(std::uint32_t id, const ShortcutKeys& keys, ShortcutHandler handler) = 0;
  virtual Status unregister_shortcut(std::uint32_t id) = 0;
};

// The desktop session's service. Errors of the session (no display) come back from each call.
std::shared_ptr<ShortcutService> system_shortcut_service();

}  // namespace quorel::platform
