#include "shell/desktop_window.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Last, and its `Status` macro undone: it would replace our own type of that name.
#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>
#undef Status

#include "platform/x11_keys.h"
#include "shell/origin.h"
#include "shell/web_settings.h"

namespace quorel::shell {
namespace {

using json = Json;

constexpr const char* kMovedEvent = "quorel://window-moved";
// What every request answers once GTK has destroyed the window.
constexpr const char* kGone = "window is gone";

struct CairoRegionDestroy {
  void operator()(cairo_region_t* region) const { cairo_region_destroy(region); }
};
using CairoRegion = std::unique_ptr<cairo_region_t, CairoRegionDestroy>;

// The form's pixels, row by row, in logical pixels of a window of this size (a negative inset
// reaches past the form's edge). A pixel belongs to it when its middle does, so the rounded edge
// neither gains a dark fringe nor loses much of its border.
CairoRegion form_region(int width, int height, WindowForm form) {
  CairoRegion region(cairo_region_create());
  const double left = form.inset;
  const double top = form.inset;
  const double right = width - form.inset;
  const double bottom = height - form.inset;
  const double radius = std::max(0.0, std::min({form.radius, (right - left) / 2, (bottom - top) / 2}));
  for (int y = std::max(0, static_cast<int>(std::floor(top))); y < std::min(height, static_cast<int>(std::ceil(bottom))); ++y) {
    const double middle = y + 0.5;
    // How far into a round corner the row lies, and so how far the corner takes it in at each side.
    const double into = std::max({top + radius - middle, middle - (bottom - radius), 0.0});
    const double cut = into > 0 ? radius - std::sqrt(std::max(0.0, radius * radius - into * into)) : 0.0;
    const auto from = std::max(0, static_cast<int>(std::lround(left + cut)));
    const auto to = std::min(width, static_cast<int>(std::lround(right - cut)));
    if (to <= from) continue;
    const cairo_rectangle_int_t row{from, y, to - from, 1};
    cairo_region_union_rectangle(region.get(), &row);
  }
  return region;
}

// WebKit zooms its pages by the screen's resolution over 96 dpi: the font DPI (Xft.dpi) times
// GDK_DPI_SCALE, as GTK has it. Measured: at 120 dpi a 340-pixel view is 272 page pixels wide, at 72
// dpi 453; GDK_SCALE leaves it alone.
double text_scale(GdkScreen* screen) {
  const double dpi = gdk_screen_get_resolution(screen);
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

// GDK 3 reports work areas in logical pixels and one integer scale per monitor; the core works in
// physical pixels, as the pill position is stored.
Monitor describe_monitor(GdkMonitor* monitor) {
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return Monitor{static_cast<double>(scale), area.x * scale, area.y * scale,
                 static_cast<std::uint32_t>(std::max(0, area.width) * scale),
                 static_cast<std::uint32_t>(std::max(0, area.height) * scale),
                 text_scale(gdk_display_get_default_screen(gdk_monitor_get_display(monitor)))};
}

// Asks the X server itself: GDK keeps its own idea of the map state, and it is what goes wrong when
// the window manager drops a map. A window that cannot be read counts as mapped and is left alone.
bool is_mapped_on_server(GdkWindow* surface) {
  GdkDisplay* display = gdk_window_get_display(surface);
  XWindowAttributes attributes{};
  gdk_x11_display_error_trap_push(display);
  const int got = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(surface), &attributes);
  gdk_x11_display_error_trap_pop_ignored(display);
  return got == 0 || attributes.map_state != IsUnmapped;
}

// Sets one of the window's shapes (ShapeBounding, ShapeInput) on the X server itself, from a region in
// logical pixels; null takes the shape away. GDK is never told: a shape of its own would also limit
// what GDK paints, so the part of a new mode outside the old form would still be unpainted when the
// window shows it, and with an empty one GDK would paint nothing at all, and WebKit, which waits for
// each frame to be drawn before it makes the next, would stop.
void set_shape_on_server(GdkWindow* surface, int kind, const cairo_region_t* region) {
  GdkDisplay* display = gdk_window_get_display(surface);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const ::Window xid = GDK_WINDOW_XID(surface);
  gdk_x11_display_error_trap_push(display);
  if (region == nullptr) {
    XShapeCombineMask(xdisplay, xid, kind, 0, 0, None, ShapeSet);
  } else {
    const int scale = gdk_window_get_scale_factor(surface);
    std::vector<XRectangle> rows(static_cast<std::size_t>(cairo_region_num_rectangles(region)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      cairo_rectangle_int_t row{};
      cairo_region_get_rectangle(region, static_cast<int>(i), &row);
      rows[i] = XRectangle{static_cast<short>(row.x * scale), static_cast<short>(row.y * scale),
                           static_cast<unsigned short>(row.width * scale), static_cast<unsigned short>(row.height * scale)};
    }
    XShapeCombineRectangles(xdisplay, xid, kind, 0, 0, rows.data(), static_cast<int>(rows.size()), ShapeSet, YXBanded);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
}

// A reparenting window manager puts our window in a frame of its own, cut to our window's shape
// only once it hears of a change, and still mapped for a moment after our window is unmapped:
// meanwhile the part our window gave up shows the frame, black. So the frame is cut with our window:
// to nothing before our window gives anything up, to our window's shape once that is set, as the
// window manager would (some never do it again once the shape was empty).
void shape_frame(GdkWindow* surface, bool to_nothing) {
  GdkDisplay* display = gdk_window_get_display(surface);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const ::Window xid = GDK_WINDOW_XID(surface);
  gdk_x11_display_error_trap_push(display);
  const ::Window parent = platform::parent_window(xdisplay, xid);
  ::Window root = DefaultRootWindow(xdisplay);
  int x = 0;
  int y = 0;
  unsigned int width = 0;
  unsigned int height = 0;
  unsigned int border = 0;
  unsigned int depth = 0;
  const bool framed = parent != None && parent != root;
  if (framed && to_nothing) {
    XShapeCombineRectangles(xdisplay, parent, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded);
  } else if (framed && XGetGeometry(xdisplay, xid, &root, &x, &y, &width, &height, &border, &depth) != 0) {
    // Where our window lies in the frame.
    XShapeCombineShape(xdisplay, parent, ShapeBounding, x, y, xid, ShapeBounding, ShapeSet);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
}

// Removes a timeout that has not run yet; zero marks none.
void stop_source(guint& source) {
  if (source != 0) g_source_remove(source);
  source = 0;
}

// A window coordinate or size as GTK takes it; far beyond any screen is refused, not wrapped.
std::optional<int> to_pixels(double value) {
  if (!std::isfinite(value) || std::fabs(value) > 1e6) return std::nullopt;
  return static_cast<int>(std::lround(value));
}

}  // namespace

DesktopWindow::DesktopWindow(const WindowConfig& config, WebKitWebContext* web_context, bool automation,
                             const std::optional<std::string>& document)
    : config_(config) {
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  apply_web_view_settings(webkit_web_view_get_settings(view_));
  if (config.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  const std::string address = std::string(kOrigin) + "/" + config.url;
  // The document goes with the navigation, at its own address: fetched through the scheme, it took
  // three more round trips between the processes (the request, its answer, the answer's policy),
  // 10 to 20 ms of a start on two cores. Its scripts, styles and calls go through the scheme as ever.
  if (document) {
    webkit_web_view_load_html(view_, document->c_str(), address.c_str());
  } else {
    webkit_web_view_load_uri(view_, address.c_str());
  }
}

void DesktopWindow::place(GtkApplication* app) {
  const WindowConfig& config = config_;
  widget_ = gtk_application_window_new(app);
  GtkWindow* window = GTK_WINDOW(widget_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(window, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, config.focus ? TRUE : FALSE);
  if (config.transparent) {
    // Without an RGBA visual the transparent parts are painted black.
    GdkScreen* screen = gtk_widget_get_screen(widget_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget_, visual);
    gtk_widget_set_app_paintable(widget_, TRUE);
  }

  // Before the view is added, so it runs before the view's own handler: the view stops painting in a
  // window the X server reports fully obscured, as it does a concealed one, whose page must go on
  // painting to end its concealment.
  gtk_widget_add_events(widget_, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(widget_, "visibility-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventVisibility* event, DesktopWindow* me) -> gboolean {
                     return me->concealed_ && event->state == GDK_VISIBILITY_FULLY_OBSCURED ? TRUE : FALSE;
                   }),
                   this);
  // A page or a WebDriver session that closes the view closes its window, like the user would.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), widget_);
  gtk_container_add(GTK_CONTAINER(widget_), GTK_WIDGET(view_));

  g_signal_connect(widget_, "configure-event", G_CALLBACK(on_configure), this);
  // After GTK's own handler, so the window's allocation is the new size.
  g_signal_connect_data(widget_, "size-allocate", G_CALLBACK(+[](DesktopWindow* me) { me->apply_form(); }), this, nullptr,
                        static_cast<GConnectFlags>(G_CONNECT_AFTER | G_CONNECT_SWAPPED));
  composited_handler_ = g_signal_connect_swapped(gtk_widget_get_screen(widget_), "composited-changed",
                                                 G_CALLBACK(+[](DesktopWindow* me) { me->apply_form(); }), this);
  // The shapes are set on the X window, so once more when it is made.
  g_signal_connect_data(widget_, "realize", G_CALLBACK(+[](DesktopWindow* me) { me->apply_form(); }), this, nullptr,
                        static_cast<GConnectFlags>(G_CONNECT_AFTER | G_CONNECT_SWAPPED));
  g_signal_connect(widget_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(widget_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* me = static_cast<DesktopWindow*>(self);
                     g_signal_handler_disconnect(gtk_widget_get_screen(me->widget_), me->composited_handler_);
                     me->widget_ = nullptr;
                     me->view_ = nullptr;
                     stop_source(me->settle_source_);
                     stop_source(me->renewal_source_);
                   }),
                   this);
  gtk_widget_show(GTK_WIDGET(view_));
}

void DesktopWindow::show_as_configured() {
  if (widget_ == nullptr || !config_.visible || visibility_requested_) return;
  wanted_visible_ = true;
  gtk_widget_show(widget_);
}

void DesktopWindow::deliver(const std::string& event, const std::string& payload_json) {
  if (view_ == nullptr) return;
  // The payload travels as an argument of the call, never as script text, so no payload can run
  // code in the page.
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  static constexpr const char kBody[] = "if (window.__QUOREL__) window.__QUOREL__.emit(event, payload);";
  webkit_web_view_call_async_javascript_function(view_, kBody, -1, g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

Status DesktopWindow::start_dragging() {
  if (widget_ == nullptr) return fail(kGone);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget_));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return fail("no pointer to drag with");
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(widget_), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return {};
}

Status DesktopWindow::show() {
  if (widget_ == nullptr) return fail(kGone);
  visibility_requested_ = true;
  wanted_visible_ = true;
  // Never presented: whether the map takes the focus is left to the focus hints of set_focusable.
  gtk_widget_show(widget_);
  settle_later();
  return {};
}

Status DesktopWindow::hide() {
  if (widget_ == nullptr) return fail(kGone);
  visibility_requested_ = true;
  wanted_visible_ = false;
  if (GdkWindow* surface = gtk_widget_get_window(widget_)) shape_frame(surface, true);
  gtk_widget_hide(widget_);
  settle_later();
  return {};
}

Result<bool> DesktopWindow::is_visible() const {
  if (widget_ == nullptr) return fail(kGone);
  return gtk_widget_get_visible(widget_) != FALSE;
}

Result<std::optional<Monitor>> DesktopWindow::current_monitor() const {
  if (widget_ == nullptr) return fail(kGone);
  // The monitor is found from the X window's place, which a window never shown does not have yet.
  gtk_widget_realize(widget_);
  GdkWindow* surface = gtk_widget_get_window(widget_);
  if (surface == nullptr) return std::optional<Monitor>();
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget_), surface);
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(describe_monitor(monitor));
}

Result<std::vector<Monitor>> DesktopWindow::available_monitors() const {
  if (widget_ == nullptr) return fail(kGone);
  GdkDisplay* display = gtk_widget_get_display(widget_);
  std::vector<Monitor> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int index = 0; index < count; ++index) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, index)) monitors.push_back(describe_monitor(monitor));
  }
  return monitors;
}

Status DesktopWindow::set_size(double width, double height) {
  if (widget_ == nullptr) return fail(kGone);
  auto w = to_pixels(width);
  auto h = to_pixels(height);
  if (!w || !h || *w < 1 || *h < 1) return fail("invalid window size " + std::to_string(width) + "x" + std::to_string(height));
  wanted_size_ = {*w, *h};
  hold_geometry();
  gtk_window_resize(GTK_WINDOW(widget_), *w, *h);
  settle_later();
  return {};
}

Status DesktopWindow::set_position(WindowPosition position) {
  if (widget_ == nullptr) return fail(kGone);
  double x = position.x;
  double y = position.y;
  if (position.physical) {
    // gtk_window_move takes logical pixels.
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget_));
    x /= scale;
    y /= scale;
  }
  auto left = to_pixels(x);
  auto top = to_pixels(y);
  if (!left || !top) return fail("invalid window position " + std::to_string(position.x) + "," + std::to_string(position.y));
  hold_geometry();
  wanted_position_ = {*left, *top};
  gtk_window_move(GTK_WINDOW(widget_), *left, *top);
  return {};
}

void DesktopWindow::settle_later() {
  // Restarted by every request, so the check runs once a burst of requests is over.
  constexpr guint kSettleMs = 200;
  settle_rounds_ = 0;
  stop_source(settle_source_);
  settle_source_ = g_timeout_add(kSettleMs, on_settle, this);
}

gboolean DesktopWindow::on_settle(gpointer self) {
  // A few rounds at most: a window manager that keeps refusing a request is not fought forever.
  constexpr int kMaxRounds = 3;
  auto* me = static_cast<DesktopWindow*>(self);
  GdkWindow* surface = me->widget_ != nullptr ? gtk_widget_get_window(me->widget_) : nullptr;
  // Settled, or given up on: whatever size the window has now is the one its page paints for.
  auto settled = [me] {
    me->settle_source_ = 0;
    me->wanted_position_.reset();
    me->reveal_if_painted();
    return G_SOURCE_REMOVE;
  };
  if (surface == nullptr || !me->wanted_visible_ || ++me->settle_rounds_ > kMaxRounds) return settled();
  if (!is_mapped_on_server(surface)) {
    // Shown as far as GTK knows, but the window manager dropped the map: map it anew.
    gtk_widget_hide(me->widget_);
    gtk_widget_show(me->widget_);
    return G_SOURCE_CONTINUE;
  }
  // Read from the X server, not from GTK's idea of the window.
  int width = 0;
  int height = 0;
  gdk_window_get_geometry(surface, nullptr, nullptr, &width, &height);
  bool again = false;
  if (me->wanted_size_ && *me->wanted_size_ != std::pair{width, height}) {
    gdk_window_resize(surface, me->wanted_size_->first, me->wanted_size_->second);
    again = true;
  }
  // The place is that of the window manager's frame, where there is one, as gtk_window_move has it.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(surface, &frame);
  if (me->wanted_position_ && *me->wanted_position_ != std::pair{frame.x, frame.y}) {
    gdk_window_move(surface, me->wanted_position_->first, me->wanted_position_->second);
    again = true;
  }
  if (again) return G_SOURCE_CONTINUE;
  return settled();
}

void DesktopWindow::hold_geometry() {
  // Marked as placed and sized by the user, the window manager takes both as given: otherwise it
  // shrinks a window taller than the work area when it maps, and pushes a moved one back on screen.
  // A window whose smallest and largest sizes are the same is floated by tiling window managers (i3,
  // bspwm), which would otherwise tile it and split the screen with the user's windows at every map.
  GdkGeometry hints{};
  auto kinds = static_cast<int>(GDK_HINT_USER_POS | GDK_HINT_USER_SIZE);
  if (wanted_size_) {
    hints.min_width = hints.max_width = wanted_size_->first;
    hints.min_height = hints.max_height = wanted_size_->second;
    kinds |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(widget_), nullptr, &hints, static_cast<GdkWindowHints>(kinds));
}

Status DesktopWindow::set_focusable(bool focusable) {
  if (widget_ == nullptr) return fail(kGone);
  gtk_window_set_accept_focus(GTK_WINDOW(widget_), focusable ? TRUE : FALSE);
  // Two separate hints to the window manager: one keeps clicks from focusing the window, the other
  // keeps its map from doing so.
  gtk_window_set_focus_on_map(GTK_WINDOW(widget_), focusable ? TRUE : FALSE);
  return {};
}

Status DesktopWindow::set_ignore_cursor_events(bool ignore) {
  if (widget_ == nullptr) return fail(kGone);
  ignore_cursor_ = ignore;
  apply_form();
  return {};
}

Status DesktopWindow::set_form(WindowForm form) {
  if (widget_ == nullptr) return fail(kGone);
  form_ = form;
  apply_form();
  return {};
}

Status DesktopWindow::conceal() {
  if (widget_ == nullptr) return fail(kGone);
  concealed_ = true;
  renewal_ = pristine_ ? Renewal::done : Renewal::pending;
  stop_source(renewal_source_);
  gtk_widget_set_margin_bottom(GTK_WIDGET(view_), 0);
  painted_size_.reset();
  apply_form();
  return {};
}

Status DesktopWindow::reveal(int width, int height) {
  if (widget_ == nullptr) return fail(kGone);
  painted_size_ = {width, height};
  reveal_if_painted();
  end_pristine();
  return {};
}

Status DesktopWindow::renew() {
  if (widget_ == nullptr) return fail(kGone);
  end_pristine();
  // A window still concealed is renewed before it shows anyway.
  if (concealed_ || renewal_ != Renewal::done) return {};
  renew_step(Renewal::shortened);
  return {};
}

void DesktopWindow::end_pristine() {
  // What the page reported (a frame that did not end the concealment, one of another size, or a view
  // changed in place) now lies in the store beneath whatever it draws next.
  if (std::exchange(pristine_, false) && concealed_) renewal_ = Renewal::pending;
}

void DesktopWindow::reveal_if_painted() {
  if (widget_ == nullptr || !painted_size_ || (!concealed_ && renewal_ == Renewal::done)) return;
  GtkAllocation size{};
  gtk_widget_get_allocation(widget_, &size);
  const std::pair<int, int> has{size.width, size.height};
  // While a resize is still being held to, the frame must have the size asked for; once that is
  // over, the window manager's size stands.
  const bool resizing = settle_source_ != 0 && wanted_size_ && *wanted_size_ != has;
  // The page measures itself in its own pixels, the window's zoomed by the text scale, rounded down.
  const double zoom = text_scale(gtk_widget_get_screen(widget_));
  const auto matches = [zoom](int page, int window) { return std::fabs(page - window / zoom) < 1; };
  const int shortened = renewal_ == Renewal::shortened ? shortened_by_ : 0;
  if (!matches(painted_size_->first, has.first) || !matches(painted_size_->second, has.second - shortened) || resizing) {
    return;
  }
  if (renewal_ != Renewal::done) {
    return renew_step(renewal_ == Renewal::pending ? Renewal::shortened : Renewal::done);
  }
  concealed_ = false;
  stop_source(renewal_source_);
  apply_form();
}

void DesktopWindow::renew_step(Renewal next) {
  constexpr guint kStepBoundMs = 400;
  renewal_ = next;
  // Shortened by more than a page pixel, so the page sees a new size at any text scale.
  if (next == Renewal::shortened) {
    shortened_by_ = static_cast<int>(std::ceil(text_scale(gtk_widget_get_screen(widget_)))) + 1;
  }
  gtk_widget_set_margin_bottom(GTK_WIDGET(view_), next == Renewal::shortened ? shortened_by_ : 0);
  painted_size_.reset();
  stop_source(renewal_source_);
  renewal_source_ = g_timeout_add(kStepBoundMs, on_renewal_bound, this);
}

gboolean DesktopWindow::on_renewal_bound(gpointer self) {
  auto* me = static_cast<DesktopWindow*>(self);
  me->renewal_source_ = 0;
  if (me->widget_ == nullptr) return G_SOURCE_REMOVE;
  if (me->renewal_ == Renewal::shortened) {
    me->renew_step(Renewal::done);
  } else if (me->concealed_) {
    me->concealed_ = false;
    me->apply_form();
  }
  return G_SOURCE_REMOVE;
}

void DesktopWindow::apply_form() {
  // Without its X window yet: set once it is made.
  GdkWindow* surface = widget_ != nullptr ? gtk_widget_get_window(widget_) : nullptr;
  if (surface == nullptr) return;
  // While clicks pass through, nowhere takes the pointer.
  CairoRegion nowhere(cairo_region_create());
  if (concealed_) {
    // Concealed by shapes, not by unmapping: WebKit paints no frame for a window that is not mapped.
    shape_frame(surface, true);
    set_shape_on_server(surface, ShapeBounding, nowhere.get());
    set_shape_on_server(surface, ShapeInput, nowhere.get());
    return;
  }
  GtkAllocation size{};
  gtk_widget_get_allocation(widget_, &size);
  // The window is cut to the form: a window manager's frame around it takes the same shape, so the
  // pointer outside the form reaches whatever lies below (an input shape alone would leave the
  // frame taking it). Without a compositor, which would blend the transparent rest away, that rest
  // would show black; with one, a pixel more all round keeps the form's soft edge.
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(widget_)) != FALSE;
  std::optional<CairoRegion> painted;
  if (form_) {
    const double grow = composited ? 1 : 0;
    painted.emplace(form_region(size.width, size.height, WindowForm{form_->inset - grow, form_->radius + grow}));
  }
  set_shape_on_server(surface, ShapeBounding, painted ? painted->get() : nullptr);
  set_shape_on_server(surface, ShapeInput, ignore_cursor_ ? nowhere.get() : painted ? painted->get() : nullptr);
  shape_frame(surface, false);
}

gboolean DesktopWindow::on_map(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* me = static_cast<DesktopWindow*>(self);
  const WindowConfig& config = me->config_;
  // In the frame the window manager has put it in by now, which may be one it cut to nothing at
  // the last hide.
  me->apply_form();
  // The window manager drops a window's states when it is withdrawn, and a hide followed at once by
  // a show can have it drop the ones written for the new map too; asked again now that the window
  // is managed, they hold.
  gtk_window_set_keep_above(GTK_WINDOW(widget), config.always_on_top ? TRUE : FALSE);
  if (GdkWindow* surface = gtk_widget_get_window(widget)) {
    gdk_window_set_skip_taskbar_hint(surface, config.skip_taskbar ? TRUE : FALSE);
    gdk_window_set_skip_pager_hint(surface, config.skip_taskbar ? TRUE : FALSE);
    // A window that may take the focus when mapped asks for it: openbox and marco map this one,
    // which skips the task bar and was once kept from the focus, without giving it. A request
    // stamped now outranks whatever the user did before it.
    if (gtk_window_get_accept_focus(GTK_WINDOW(widget)) && gtk_window_get_focus_on_map(GTK_WINDOW(widget))) {
      gdk_window_focus(surface, gdk_x11_get_server_time(surface));
    }
  }
  return FALSE;
}

gboolean DesktopWindow::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
  auto* me = static_cast<DesktopWindow*>(self);
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  if (x != me->last_x_ || y != me->last_y_) {
    me->last_x_ = x;
    me->last_y_ = y;
    // The page works in physical pixels, as the pill position is stored.
    const int scale = gtk_widget_get_scale_factor(widget);
    me->deliver(kMovedEvent, dump_json(json{{"x", x * scale}, {"y", y * scale}}));
  }
  return FALSE;
}

gboolean DesktopWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer) {
  // The window's page holds the IPC bridge, so it may never be navigated anywhere but our own
  // assets, and it opens no other windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!is_own_address(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace quorel::shell
