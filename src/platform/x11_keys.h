#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

typedef struct _XDisplay Display;

// Keys by their physical position and the window that has the keyboard focus, on an X display.
// Shared by the global shortcuts and the paste keystroke; every call makes round trips on `display`.
namespace quorel::platform {

// The keycode of the key at a position (a W3C code name such as "KeyV" or "Backquote") on the
// server's current keyboard, whatever symbols the layout puts on it; never 0.
Result<unsigned> keycode_of(Display* display, std::string_view code);

// The window that receives key events now: the focus window, or with the focus following the
// pointer the top-level window under it; 0 when keys go nowhere.
unsigned long focused_window(Display* display);

// The parent of `window` in the window tree (the root window for a top-level one without a window
// manager's frame); 0 when the server cannot say.
unsigned long parent_window(Display* display, unsigned long window);

// The WM_CLASS names (instance, then class) of `window` or of the nearest ancestor that has them;
// empty when none has.
std::vector<std::string> window_class(Display* display, unsigned long window);

}  // namespace quorel::platform
