#include "window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "config.h"
#include "text.h"

namespace quorel {
namespace {

using nlohmann::json;

constexpr double kRightGap = 24;
// Kept free above a window shortened to fit its work area, so it does not touch a top panel.
constexpr double kTopMargin = 12;
// No window is shortened below the smallest mode's height.
constexpr double kMinHeight = 96;

struct ModeShape {
  double width;
  double height;
  double bottom_gap;
  // What the page paints in that window: the pill's 56-pixel circle in its middle, or a card
  // with 12-pixel corners filling the window.
  shell::WindowForm form;
};

// Logical pixels.
ModeShape shape_of(WindowMode mode) {
  switch (mode) {
    case WindowMode::settings:
      return {340, 840, 36, {0, 12}};
    case WindowMode::error:
      return {340, 96, 24, {0, 12}};
    case WindowMode::pill:
      break;
  }
  return {96, 96, 24, {20, 28}};
}

// `wanted` where there is room for it; else the room there is, but not less than `least` (or `wanted`
// where that is less).
double fit(double wanted, double room, double least) {
  return wanted <= room ? wanted : std::max(room, std::min(wanted, least));
}

// The shape of a page zoomed by `zoom`.
ModeShape scaled(ModeShape shape, double zoom) {
  return {shape.width * zoom, shape.height * zoom, shape.bottom_gap * zoom,
          {shape.form.inset * zoom, shape.form.radius * zoom}};
}

// A double cut toward zero into 32 bits, saturating at the ends, with not-a-number as 0.
std::int32_t truncate_i32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(value), low, high));
}

// A JSON integer in the signed 64-bit range kept to its low 32 bits; none for anything else,
// including numbers written with a fraction or an exponent.
std::optional<std::int32_t> low_32_bits(const json& value) {
  std::uint64_t bits = 0;
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    bits = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    bits = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

}  // namespace

shell::Window* main_window(shell::App& app) { return app.window("main"); }

Result<WindowMode> parse_window_mode(std::string_view text) {
  if (text == "pill") return WindowMode::pill;
  if (text == "settings") return WindowMode::settings;
  if (text == "error") return WindowMode::error;
  return fail("unknown variant `" + quoted_input(text) + "`, expected one of `pill`, `settings`, `error`");
}

Result<WindowGeometry> window_geometry(const shell::Window& window, WindowMode mode) {
  auto monitor = window.current_monitor();
  if (!monitor) return fail(monitor.error());
  if (!*monitor) return fail("no current monitor");
  const shell::Monitor& screen = **monitor;
  const double scale = screen.scale;
  const double area_x = screen.x / scale;
  const double area_y = screen.y / scale;
  const double area_width = screen.width / scale;
  const double area_height = screen.height / scale;

  // One rule for every mode: the page keeps the layout it was drawn for, so each window grows or
  // shrinks with the text scale its page is zoomed by, gaps and margins included. Where the work
  // area has no room for that size, the window takes the room there is, though never less than its
  // size at 96 dpi.
  const ModeShape unscaled = shape_of(mode);
  const ModeShape shape = scaled(unscaled, screen.text_scale);
  const double width = fit(shape.width, area_width, unscaled.width);
  // A window that does not fit the work area with its bottom gap (the settings panel on a laptop
  // screen, or under a panel) is shortened to fit, keeping its bottom gap and a margin at the top: its page scrolls within
  // that height, and what sits at its bottom, the licence gate's buttons among it, stays on screen.
  double height = shape.height;
  if (height + shape.bottom_gap > area_height) {
    height = fit(height, area_height - shape.bottom_gap - kTopMargin * screen.text_scale,
                 std::min(unscaled.height, kMinHeight));
  }
  // Only the top and left edges are held: a window that still does not fit keeps its top visible.
  const double x = std::max(area_x + area_width - width - kRightGap * screen.text_scale, area_x);
  const double y = std::max(area_y + area_height - height - shape.bottom_gap, area_y);
  return WindowGeometry{width, height, x, y, shape.form};
}

std::optional<PillPosition> read_pill_position(shell::App& app) {
  std::optional<json> saved;
  try {
    saved = config_get(app.state<ConfigStore>(), "pillPosition");
  } catch (const shell::StateNotManaged&) {
    return std::nullopt;
  }
  if (!saved || !saved->is_object()) return std::nullopt;
  auto x = saved->find("x");
  auto y = saved->find("y");
  if (x == saved->end() || y == saved->end()) return std::nullopt;
  auto low_x = low_32_bits(*x);
  auto low_y = low_32_bits(*y);
  if (!low_x || !low_y) return std::nullopt;
  return PillPosition{*low_x, *low_y};
}

bool is_on_screen(const shell::Window& window, std::int32_t x, std::int32_t y, double width, double height) {
  auto monitors = window.available_monitors();
  if (!monitors) return false;
  for (const shell::Monitor& monitor : *monitors) {
    // 64 bits, so a corner near the end of the 32-bit range cannot wrap into a work area.
    const std::int64_t cx = std::int64_t{x} + truncate_i32(width * monitor.scale * 0.5);
    const std::int64_t cy = std::int64_t{y} + truncate_i32(height * monitor.scale * 0.5);
    const std::int64_t left = monitor.x;
    const std::int64_t top = monitor.y;
    if (left <= cx && cx <= left + monitor.width && top <= cy && cy <= top + monitor.height) return true;
  }
  return false;
}

Status apply_mode(shell::Window& window, WindowMode mode, std::optional<PillPosition> saved) {
  auto geometry = window_geometry(window, mode);
  if (!geometry) return fail(geometry.error());

  shell::WindowPosition position{geometry->x, geometry->y, false};
  if (mode == WindowMode::pill && saved &&
      is_on_screen(window, saved->x, saved->y, geometry->width, geometry->height)) {
    position = shell::WindowPosition{static_cast<double>(saved->x), static_cast<double>(saved->y), true};
  }

  // Concealment, focusability, form, hiding and showing are best effort: a window that keeps its old
  // focus state, takes clicks on its margin or flickers is still usable, a wrong size or place is what
  // the caller must hear about. Concealed first, until the page has painted the new mode: the web
  // view goes on showing its last picture, of the mode before, at the new size until then, and
  // without a compositor the new form would show black where the page has not painted yet.
  (void)window.conceal();
  (void)window.set_focusable(mode == WindowMode::settings);
  (void)window.set_form(geometry->form);
  // Hidden while it changes, so the old size is never seen at the new place and the new focus
  // state holds from the next map on; an unknown state is treated as visible.
  auto visible = window.is_visible();
  if (!visible || *visible) (void)window.hide();

  Status outcome;
  if (auto sized = window.set_size(geometry->width, geometry->height); !sized) {
    outcome = fail(sized.error());
  } else if (auto placed = window.set_position(position); !placed) {
    outcome = fail(placed.error());
  }
  (void)window.show();
  return outcome;
}

}  // namespace quorel
