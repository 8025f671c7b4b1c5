#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "result.h"

// The notification-area icon and its menu, as the desktop shows them.
namespace quorel::platform {

// One mouse event on the icon. `button` and `state` only mean something for clicks.
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { down, up };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
};

// A menu entry: a text item with its id, or a separator (empty id and text).
struct TrayMenuEntry {
  std::string id;
  std::string text;
  bool separator = false;
};

struct TrayIconSpec {
  std::string id;
  std::uint32_t size = 0;               // width and height in pixels
  std::span<const std::uint8_t> rgba;  // size * size pixels, straight alpha, rows top to bottom
  std::string title;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;      // in display order
};

struct TrayHandlers {
  std::function<void(const TrayIconEvent&)> icon_event;
  std::function<void(const std::string& id)> menu;  // the chosen item's id
};

// Shown from creation until destroyed; the menu opens on the release of a right click, never on a
// left click.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Whether a tray host shows the icon now. Main thread only.
  virtual bool in_tray() const { return false; }
};

// Main thread only; the handlers run there too. A desktop with no tray host is no error: the icon
// appears once a host does.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec, TrayHandlers handlers);

}  // namespace quorel::platform
