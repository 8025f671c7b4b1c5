#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "result.h"
#include "shell/app.h"

// Where the one window sits and how large it is in each of the page's modes, and the pill position
// the user dragged it to.
namespace quorel {

// The small status pill and the error toast leave the keyboard focus with the application the user
// dictates into; only the settings panel takes it.
enum class WindowMode { pill, settings, error };

// Logical pixels; x, y is the top-left corner. The form is what the page paints of the window.
struct WindowGeometry {
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  shell::WindowForm form;
};

// The pill window's top-left corner in physical pixels, as the shell reports a move.
struct PillPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The window labelled "main", or null when there is none or it has been destroyed.
shell::Window* main_window(shell::App& app);

// Exactly "pill", "settings" or "error"; any other text fails naming the text and the three modes.
Result<WindowMode> parse_window_mode(std::string_view text);

// The mode's size, grown by the monitor's text scale within its work area, placed in the
// bottom-right corner of that work area.
Result<WindowGeometry> window_geometry(const shell::Window& window, WindowMode mode);

// The saved "pillPosition" setting, or none when it is missing or malformed.
std::optional<PillPosition> read_pill_position(shell::App& app);

// Whether the centre of a window with physical top-left corner (x, y) and logical size lies within
// the work area of any monitor.
bool is_on_screen(const shell::Window& window, std::int32_t x, std::int32_t y, double width, double height);

// Resizes, places and shows the window for `mode`, concealed until its page has painted the mode
// (`reveal_window`); the saved position is only used for the pill, and only while it is on screen.
// Answers the first size or position error.
Status apply_mode(shell::Window& window, WindowMode mode, std::optional<PillPosition> saved);

}  // namespace quorel
