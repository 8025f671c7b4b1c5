#include "shell/desktop.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Last, and its `Status` macro undone: it would replace our own type of that name.
#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>
#undef Status

#include "channel.h"
#include "log.h"
#include "platform/glib_ptr.h"
#include "platform/x11_keys.h"
#include "shell/single_instance.h"
#include "shell/web_settings.h"
#include "text.h"

namespace quorel::shell {
namespace {

using json = Json;
using platform::GPtr;

constexpr std::string_view kScheme = "quorel";
constexpr std::string_view kOrigin = "quorel://localhost";
constexpr std::string_view kIpcPrefix = "/ipc/";
constexpr std::string_view kShellPrefix = "/shell/";
constexpr const char* kMovedEvent = "quorel://window-moved";

// A JSON argument object is small: the largest the page sends, a full vocabulary, is tens of KB.
constexpr std::size_t kMaxJsonBodyBytes = 1024 * 1024;
// Deeper than any argument object; past it the body is refused before the reader recurses into it.
constexpr std::size_t kMaxJsonDepth = 64;
// A request body is read into one buffer, grown this many times over whenever it fills: a minute of
// samples (3.8 MB) takes four reads, and growing copies less than a third of the buffer's last size.
constexpr std::size_t kFirstBodyRead = 64 * 1024;
constexpr std::size_t kBodyGrowth = 4;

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

// A window coordinate or size as GTK takes it; far beyond any screen is refused, not wrapped.
std::optional<int> to_pixels(double value) {
  if (!std::isfinite(value) || std::fabs(value) > 1e6) return std::nullopt;
  return static_cast<int>(std::lround(value));
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whether a process holds `name` on the session bus: an instance that does not share our lock (one
// started with another runtime folder) hands over there, so pages wait for the registration then.
// The connection is the one GApplication registers on. No bus, or no answer within the bound, counts
// as nobody.
bool name_owned_on_session_bus(const std::string& name) {
  constexpr int kAnswerMs = 1000;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  GVariant* answer = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                 "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kAnswerMs, nullptr, nullptr);
  if (answer == nullptr) return false;
  std::unique_ptr<GVariant, decltype(&g_variant_unref)> reply(answer, g_variant_unref);
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

// Our own page, and nothing else, lives under this prefix.
bool is_own_address(const char* uri) {
  return uri != nullptr && starts_with(uri, std::string(kOrigin) + "/");
}

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// One answer to a request of the quorel:// scheme, served from the body's own storage: a recording
// reaches WebKit without a copy. The page can only see a content type that travels as a header, so
// it is always set there.
template <class Container>
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, const char* content_type,
            Container body) {
  auto* held = new Container(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer data) { delete static_cast<Container*>(data); }, held);
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_rejection(WebKitURISchemeRequest* request, guint status, const std::string& text) {
  finish(request, status, status == 400 ? "Bad Request" : "Forbidden", "application/json", dump_json(json(text)));
}

void finish_answer(WebKitURISchemeRequest* request, Result<Body> outcome) {
  if (!outcome) return finish_rejection(request, 400, outcome.error());
  if (auto* bytes = std::get_if<Bytes>(&*outcome)) {
    return finish(request, 200, "OK", "application/octet-stream", std::move(*bytes));
  }
  finish(request, 200, "OK", "application/json", dump_json(std::get<json>(*outcome)));
}

std::string_view content_type_of(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* type = headers != nullptr ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  return type != nullptr ? type : "";
}

// Reads at most `limit` bytes, straight into the buffer the call carries on: a larger body is
// refused before it is read whole. WebKit copies as much as a read asks for at once, and every new
// page of memory costs a fault, so the reads are few and the buffer is grown, not copied into.
Result<Bytes> read_body(WebKitURISchemeRequest* request, std::size_t limit) {
  GPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  Bytes body;
  if (!stream) return body;
  std::size_t size = 0;
  body.resize(std::min(kFirstBodyRead, limit + 1));
  for (;;) {
    if (size == body.size()) {
      if (size > limit) return fail("request body: larger than the limit of " + std::to_string(limit) + " bytes");
      body.resize(std::min(size * kBodyGrowth, limit + 1));
    }
    GError* error = nullptr;
    const gssize got = g_input_stream_read(stream.get(), body.data() + size, body.size() - size, nullptr, &error);
    if (got < 0) {
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return fail("request body: " + text);
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  body.resize(size);
  return body;
}

// The reader's message, with its excerpt of the body cut short.
std::string json_error_text(const json::exception& error) {
  constexpr std::string_view kExcerpt = "last read: '";
  const std::string_view message = error.what();
  const std::size_t at = message.find(kExcerpt);
  if (at == std::string_view::npos) return std::string(message);
  std::string_view excerpt = message.substr(at + kExcerpt.size());
  if (excerpt.ends_with('\'')) excerpt.remove_suffix(1);
  return std::string(message.substr(0, at + kExcerpt.size())) + quoted_input(excerpt) + "'";
}

// A raw body as it came, or the JSON argument object; runs off the main thread.
Result<Body> parse_payload(bool raw, Bytes body) {
  if (raw) return Body{std::move(body)};
  if (body.empty()) return Body{json(nullptr)};
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (json_nesting_depth(text) > kMaxJsonDepth) {
    return fail("invalid JSON body: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return Body{json::parse(text)};
  } catch (const json::exception& error) {
    return fail("invalid JSON body: " + json_error_text(error));
  }
}

class DesktopApp;

// A signal that ends the program as Quit does; lives as long as the process.
struct SignalQuit {
  App* app = nullptr;
  int signal = 0;
};

class DesktopWindow final : public Window {
 public:
  // Makes the window's web view and starts its page's load; the window itself is made by place(),
  // once the application is registered, so the page loads meanwhile.
  DesktopWindow(const WindowConfig& config, WebKitWebContext* web_context, bool automation);
  void place(DesktopApp& app);

  const std::string& label() const override { return config_.label; }
  Status show() override;
  Status hide() override;
  Result<bool> is_visible() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<std::vector<Monitor>> available_monitors() const override;
  Status set_size(double width, double height) override;
  Status set_position(WindowPosition position) override;
  Status set_focusable(bool focusable) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Status set_form(WindowForm form) override;
  Status conceal() override;
  Status reveal(int width, int height) override;
  Status renew() override;

  bool alive() const { return widget_ != nullptr; }
  // After setup: shows a window configured visible unless setup already showed or hid it.
  void show_as_configured();
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(widget_); }
  void deliver(const std::string& event, const std::string& payload_json);
  Status start_dragging();

 private:
  void hold_geometry();
  void settle_later();
  void apply_form();
  void reveal_if_painted();
  static gboolean on_settle(gpointer self);
  static gboolean on_renewal_bound(gpointer self);
  static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);

  WindowConfig config_;
  GtkWidget* widget_ = nullptr;  // owned by GTK; null once destroyed
  WebKitWebView* view_ = nullptr;
  // Set by the first show or hide. A window is first shown only after setup, which may place it:
  // a hide and a show before the window manager has mapped the window can leave it unmapped for
  // good.
  bool visibility_requested_ = false;
  // What the core asked for last, in logical pixels. A window manager can lose a map or a resize
  // that comes while it still handles an earlier one, and GTK does not resend a size it believes
  // the window already has; a check once the requests have settled holds the real window to
  // these. The position is held only in the check after it was asked for (tiling window managers
  // centre a window they float), and left alone after that: the user may drag the window.
  bool wanted_visible_ = false;
  std::optional<std::pair<int, int>> wanted_size_;
  std::optional<std::pair<int, int>> wanted_position_;
  guint settle_source_ = 0;
  int settle_rounds_ = 0;
  int last_x_ = G_MININT;
  int last_y_ = G_MININT;
  // The form follows every new size and every start or end of compositing.
  std::optional<WindowForm> form_;
  bool ignore_cursor_ = false;
  gulong composited_handler_ = 0;
  // Set by conceal; the size of the last frame the page reports painted since.
  bool concealed_ = false;
  std::optional<std::pair<int, int>> painted_size_;
  // WebKit keeps a view's picture in a store it makes anew only when the view's size changes; every
  // later frame is laid over what the store holds, so what turns transparent keeps the picture
  // before. After a resize, the store's first picture is still the page's last view, and the new
  // view, painted over it, would show it through wherever it is translucent (the licence text
  // through the pill's circle). So once the new view is painted at the new size, the view is
  // shortened a little and given its size back, each time waiting for its frame: the store the
  // window is revealed with has only ever held the new view. A view that changes in place, at the
  // same size (the pill's looks), is laid over the one before the same way, and is renewed so too,
  // the window staying shown meanwhile.
  // A page that misses a frame is not waited for long: each step ends after a bound, and the
  // window is revealed at the last.
  enum class Renewal { pending, shortened, done };
  Renewal renewal_ = Renewal::done;
  int shortened_by_ = 0;
  guint renewal_source_ = 0;
  void renew_step(Renewal next);
};

// Parses request bodies off the main thread, one at a time in arrival order, so that a large or
// hostile body never holds the window and the calls still reach the dispatcher in the order the
// page made them.
class BodyParser {
 public:
  BodyParser() {
    auto [jobs, receiver] = make_channel<std::function<void()>>();
    jobs_ = std::move(jobs);
    // Lives as long as the process, like the application that owns the sending end.
    std::thread([receiver = std::move(receiver)]() mutable {
      // At most 15 characters: a longer name is refused and the thread keeps the process's.
      pthread_setname_np(pthread_self(), "quorel-ipc");
      while (auto job = receiver.recv()) (*job)();
    }).detach();
  }
  void post(std::function<void()> job) { (void)jobs_->send(std::move(job)); }

 private:
  std::optional<Sender<std::function<void()>>> jobs_;
};

class DesktopApp final : public App {
 public:
  explicit DesktopApp(const ShellOptions& options)
      : App(*options.context, *options.runtime), options_(options) {}

  int run(const char* argv0);

  void emit(const std::string& event, const json& payload) override {
    std::string text = dump_json(payload);
    run_on_main([this, event, text] {
      for (auto& window : windows_) window->deliver(event, text);
    });
  }
  Window* window(std::string_view label) override {
    for (auto& window : windows_) {
      // A destroyed window has no page left to serve.
      if (window->label() == label && window->alive()) return window.get();
    }
    return nullptr;
  }
  void exit(int code) override {
    run_on_main([this, code] {
      exit_code_ = code;
      g_application_quit(G_APPLICATION(gtk_app_.get()));
    });
  }
  void run_on_main(std::function<void()> work) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  GtkApplication* gtk_app() const { return gtk_app_.get(); }

 private:
  static void on_activate(GtkApplication*, gpointer self);
  void second_launch(const std::vector<std::string>& switches);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  void start();
  void start_pages();
  void serve(WebKitURISchemeRequest* request);
  DesktopWindow* caller(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request, DesktopWindow& window, std::string command);
  void dispatch(InvokeCall call);
  void serve_shell(WebKitURISchemeRequest* request, DesktopWindow& window, const std::string& operation);
  void serve_asset(WebKitURISchemeRequest* request, const std::string& path);
  WebKitWebContext* make_web_context();

  const ShellOptions& options_;
  BodyParser body_parser_;
  GPtr<GtkApplication> gtk_app_;
  GPtr<WebKitWebContext> web_context_;
  std::vector<std::unique_ptr<DesktopWindow>> windows_;
  bool started_ = false;
  int exit_code_ = 0;
};

DesktopWindow::DesktopWindow(const WindowConfig& config, WebKitWebContext* web_context, bool automation)
    : config_(config) {
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  apply_web_view_settings(webkit_web_view_get_settings(view_));
  if (config.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/" + config.url).c_str());
}

void DesktopWindow::place(DesktopApp& app) {
  const WindowConfig& config = config_;
  widget_ = gtk_application_window_new(app.gtk_app());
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
                     if (me->settle_source_ != 0) g_source_remove(me->settle_source_);
                     me->settle_source_ = 0;
                     if (me->renewal_source_ != 0) g_source_remove(me->renewal_source_);
                     me->renewal_source_ = 0;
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
  if (widget_ == nullptr) return fail("window is gone");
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
  if (widget_ == nullptr) return fail("window is gone");
  visibility_requested_ = true;
  wanted_visible_ = true;
  // Never presented: whether the map takes the focus is left to the focus hints of set_focusable.
  gtk_widget_show(widget_);
  settle_later();
  return {};
}

Status DesktopWindow::hide() {
  if (widget_ == nullptr) return fail("window is gone");
  visibility_requested_ = true;
  wanted_visible_ = false;
  if (GdkWindow* surface = gtk_widget_get_window(widget_)) shape_frame(surface, true);
  gtk_widget_hide(widget_);
  settle_later();
  return {};
}

Result<bool> DesktopWindow::is_visible() const {
  if (widget_ == nullptr) return fail("window is gone");
  return gtk_widget_get_visible(widget_) != FALSE;
}

Result<std::optional<Monitor>> DesktopWindow::current_monitor() const {
  if (widget_ == nullptr) return fail("window is gone");
  // The monitor is found from the X window's place, which a window never shown does not have yet.
  gtk_widget_realize(widget_);
  GdkWindow* surface = gtk_widget_get_window(widget_);
  if (surface == nullptr) return std::optional<Monitor>();
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget_), surface);
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(describe_monitor(monitor));
}

Result<std::vector<Monitor>> DesktopWindow::available_monitors() const {
  if (widget_ == nullptr) return fail("window is gone");
  GdkDisplay* display = gtk_widget_get_display(widget_);
  std::vector<Monitor> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int index = 0; index < count; ++index) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, index)) monitors.push_back(describe_monitor(monitor));
  }
  return monitors;
}

Status DesktopWindow::set_size(double width, double height) {
  if (widget_ == nullptr) return fail("window is gone");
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
  if (widget_ == nullptr) return fail("window is gone");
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
  if (settle_source_ != 0) g_source_remove(settle_source_);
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
  if (widget_ == nullptr) return fail("window is gone");
  gtk_window_set_accept_focus(GTK_WINDOW(widget_), focusable ? TRUE : FALSE);
  // Two separate hints to the window manager: one keeps clicks from focusing the window, the other
  // keeps its map from doing so.
  gtk_window_set_focus_on_map(GTK_WINDOW(widget_), focusable ? TRUE : FALSE);
  return {};
}

Status DesktopWindow::set_ignore_cursor_events(bool ignore) {
  if (widget_ == nullptr) return fail("window is gone");
  ignore_cursor_ = ignore;
  apply_form();
  return {};
}

Status DesktopWindow::set_form(WindowForm form) {
  if (widget_ == nullptr) return fail("window is gone");
  form_ = form;
  apply_form();
  return {};
}

Status DesktopWindow::conceal() {
  if (widget_ == nullptr) return fail("window is gone");
  concealed_ = true;
  renewal_ = Renewal::pending;
  if (renewal_source_ != 0) g_source_remove(renewal_source_);
  renewal_source_ = 0;
  gtk_widget_set_margin_bottom(GTK_WIDGET(view_), 0);
  painted_size_.reset();
  apply_form();
  return {};
}

Status DesktopWindow::reveal(int width, int height) {
  if (widget_ == nullptr) return fail("window is gone");
  painted_size_ = {width, height};
  reveal_if_painted();
  return {};
}

Status DesktopWindow::renew() {
  if (widget_ == nullptr) return fail("window is gone");
  // A window still concealed is renewed before it shows anyway.
  if (concealed_ || renewal_ != Renewal::done) return {};
  renew_step(Renewal::shortened);
  return {};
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
  if (renewal_source_ != 0) g_source_remove(renewal_source_);
  renewal_source_ = 0;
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
  if (renewal_source_ != 0) g_source_remove(renewal_source_);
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

WebKitWebContext* DesktopApp::make_web_context() {
  GPtr<WebKitWebsiteDataManager> data;
  if (options_.web_data_folder.empty()) {
    data.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    const std::string base = (options_.web_data_folder / "data").string();
    const std::string cache = (options_.web_data_folder / "cache").string();
    data.reset(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                        base.c_str(), "base-cache-directory", cache.c_str(),
                                                        nullptr)));
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data.get());
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return context;
}

void DesktopApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* me = static_cast<DesktopApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, me->context().identity.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver gets the main window's own view rather than a new one, so a test drives the page
  // exactly as the user sees it.
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                     auto* window = static_cast<DesktopWindow*>(static_cast<DesktopApp*>(app)->window("main"));
                     return window != nullptr ? window->view() : nullptr;
                   }),
                   me);
}

void DesktopApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<DesktopApp*>(self)->serve(request);
}

DesktopWindow* DesktopApp::caller(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  for (auto& window : windows_) {
    if (window->view() == view && view != nullptr && is_own_address(webkit_web_view_get_uri(view))) {
      return window.get();
    }
  }
  return nullptr;
}

void DesktopApp::serve(WebKitURISchemeRequest* request) {
  if (!is_own_address(webkit_uri_scheme_request_get_uri(request))) {
    return finish_rejection(request, 403, "unknown address");
  }
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const bool ipc = starts_with(path, kIpcPrefix);
  const bool shell = starts_with(path, kShellPrefix);
  if (!ipc && !shell) return serve_asset(request, path);

  // Pages of other origins can reach this handler, so the check is on who asks: one of our views,
  // showing our own page. A script the page starts in another origin (a data: worker, a sandboxed
  // frame) belongs to that same view, but its requests name that origin, "null" for an opaque one;
  // the page's own requests name ours or, same-origin, none at all.
  constexpr const char* kOnlyOwnPage = "the IPC bridge is only open to the application's page";
  DesktopWindow* window = caller(request);
  if (window == nullptr) return finish_rejection(request, 403, kOnlyOwnPage);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (origin != nullptr && std::string_view(origin) != kOrigin) return finish_rejection(request, 403, kOnlyOwnPage);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") return finish_rejection(request, 400, "IPC calls are POST requests");
  if (ipc) return serve_ipc(request, *window, path.substr(kIpcPrefix.size()));
  serve_shell(request, *window, path.substr(kShellPrefix.size()));
}

void DesktopApp::serve_ipc(WebKitURISchemeRequest* request, DesktopWindow& window, std::string command) {
  // The page marks a raw body itself; anything else must be the JSON argument object.
  const std::string_view content_type = content_type_of(request);
  const bool raw = content_type == "application/octet-stream";
  if (!raw && content_type != "application/json") {
    return finish_rejection(request, 400, "unsupported request content type: " + quoted_input(content_type));
  }
  auto body = read_body(request, raw ? options_.max_raw_body_bytes : kMaxJsonBodyBytes);
  if (!body) return finish_rejection(request, 400, body.error());

  g_object_ref(request);
  auto held = std::shared_ptr<WebKitURISchemeRequest>(request, [](WebKitURISchemeRequest* r) { g_object_unref(r); });
  auto resolver = std::make_shared<Resolver>([this, held](Result<Body> outcome) {
    if (g_main_context_is_owner(g_main_context_default())) return finish_answer(held.get(), std::move(outcome));
    auto shared_outcome = std::make_shared<Result<Body>>(std::move(outcome));
    run_on_main([held, shared_outcome] { finish_answer(held.get(), std::move(*shared_outcome)); });
  });
  body_parser_.post([this, raw, body = std::move(*body), command = std::move(command), label = window.label(),
                     resolver]() mutable {
    auto payload = std::make_shared<Result<Body>>(parse_payload(raw, std::move(body)));
    run_on_main([this, payload, command = std::move(command), label = std::move(label), resolver]() mutable {
      if (!*payload) return resolver->reject(payload->error());
      dispatch(InvokeCall{std::move(command), std::move(**payload), this, std::move(label), resolver});
    });
  });
}

void DesktopApp::dispatch(InvokeCall call) {
  const std::string command = call.command;
  const std::shared_ptr<Resolver> resolver = call.resolver;
  bool handled = false;
  try {
    handled = options_.invoke(call);
  } catch (const std::exception& error) {
    resolver->reject(error.what());
    return;
  }
  if (!handled) resolver->reject("command " + quoted_input(command) + " not found");
}

void DesktopApp::serve_shell(WebKitURISchemeRequest* request, DesktopWindow& window, const std::string& operation) {
  if (!context().allows(window.label(), operation)) {
    return finish_rejection(request, 400, "shell operation " + quoted_input(operation) + " is not allowed");
  }
  Status done = fail("shell operation " + quoted_input(operation) + " is not available");
  if (operation == "start_dragging") done = window.start_dragging();
  if (!done) return finish_rejection(request, 400, done.error());
  finish_answer(request, Body{json(nullptr)});
}

void DesktopApp::serve_asset(WebKitURISchemeRequest* request, const std::string& path) {
  auto asset = context().asset(path);
  if (!asset) return finish(request, 404, "Not Found", "text/plain; charset=utf-8", asset.error());
  finish(request, 200, "OK", asset->content_type.c_str(), std::move(asset->bytes));
}

void DesktopApp::on_activate(GtkApplication*, gpointer self) {
  auto* me = static_cast<DesktopApp*>(self);
  if (me->started_) {
    me->second_launch({});
    return;
  }
  me->started_ = true;
  me->start();
}

void DesktopApp::second_launch(const std::vector<std::string>& switches) {
  if (options_.second_instance) options_.second_instance(*this, switches);
}

void DesktopApp::start() {
  if (options_.instance_started) options_.instance_started();
  // Set before any window exists, so that each is made with it; the tray's stand-in takes it too.
  const auto size = static_cast<int>(options_.icon_size);
  if (size > 0 && options_.icon_rgba.size() == std::size_t{options_.icon_size} * options_.icon_size * 4) {
    GPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(options_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size,
                                                  size * 4, nullptr, nullptr));
    if (icon) gtk_window_set_default_icon(icon.get());
  }
  start_pages();
  for (auto& window : windows_) window->place(*this);
  Status ready = options_.setup ? options_.setup(*this) : Status{};
  if (!ready) {
    std::fprintf(stderr, "%s: start-up failed: %s\n", context().identity.product_name.c_str(), ready.error().c_str());
    std::fflush(stderr);
    exit_code_ = 101;
    g_application_quit(G_APPLICATION(gtk_app_.get()));
    return;
  }
  for (auto& window : windows_) window->show_as_configured();
}

void DesktopApp::start_pages() {
  if (web_context_) return;
  web_context_.reset(make_web_context());
  for (const WindowConfig& config : context().windows) {
    windows_.push_back(std::make_unique<DesktopWindow>(config, web_context_.get(), options_.automation));
  }
}

int DesktopApp::run(const char* argv0) {
  gtk_app_.reset(gtk_application_new(context().identity.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(gtk_app_.get(), "activate", G_CALLBACK(on_activate), this);
  GApplication* application = G_APPLICATION(gtk_app_.get());
  // A launch handed over on the session bus (by an instance that does not share our lock) comes as
  // this action, with its switches.
  GPtr<GSimpleAction> launch(g_simple_action_new("launch", G_VARIANT_TYPE_STRING_ARRAY));
  g_signal_connect(launch.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer self) {
                     gsize count = 0;
                     const gchar** words = g_variant_get_strv(parameter, &count);
                     std::vector<std::string> switches(words, words + count);
                     g_free(words);
                     auto* me = static_cast<DesktopApp*>(self);
                     if (me->started_) me->second_launch(switches);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(launch.get()));
  // The lock and socket of our own come first, with or without a session bus: they take a
  // millisecond, where registering on the bus takes GTK's whole start-up (the accessibility bridge
  // among it, tens of milliseconds). A second launch hands over here, before it opens the log or
  // touches a file; the first, once no other instance holds the application's name on the bus
  // either, starts its pages now, so they load while it registers and sets up. Nothing the pages
  // ask is answered before the event loop runs, after both.
  std::unique_ptr<InstanceGuard> instance;
  // A handed-over launch takes the same path as one GApplication forwards over the bus.
  auto claim = claim_single_instance(context().identity.identifier, options_.launch_switches, !options_.alone,
                                     [this](const std::vector<std::string>& switches) {
                                       if (started_) second_launch(switches);
                                     });
  if (!claim) {
    std::fprintf(stderr, "%s: single instance: %s\n", context().identity.product_name.c_str(), claim.error().c_str());
  } else if (claim->alone) {
    if (!name_owned_on_session_bus(context().identity.identifier)) return options_.alone();
  } else if (!claim->guard) {
    return 0;
  } else {
    instance = std::move(claim->guard);
    if (!name_owned_on_session_bus(context().identity.identifier)) start_pages();
  }
  // Without a session bus GApplication quietly runs every launch as the first one; the lock then
  // keeps the one instance. A failed registration is reported by the run.
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) g_clear_error(&error);
  if (g_application_get_is_remote(application)) {
    std::vector<const char*> words;
    for (const auto& word : options_.launch_switches) words.push_back(word.c_str());
    words.push_back(nullptr);
    g_action_group_activate_action(G_ACTION_GROUP(application), "launch", g_variant_new_strv(words.data(), -1));
    // The action travels as a message; it must be out before this process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(application)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return 0;
  }
  if (options_.alone) return options_.alone();
  // Ended by the session or by the user's Ctrl+C, the program quits as from its menu, so that what
  // it changed on the desktop is undone; the code is the one a shell reports for the signal.
  for (const int signal : {SIGTERM, SIGINT}) {
    g_unix_signal_add(signal, [](gpointer data) -> gboolean {
      auto* self = static_cast<SignalQuit*>(data);
      self->app->exit(128 + self->signal);
      return G_SOURCE_CONTINUE;
    }, new SignalQuit{this, signal});
  }
  // The program's own flags were read before; GApplication only needs the program name.
  char* args[] = {const_cast<char*>(argv0), nullptr};
  const int status = g_application_run(application, 1, args);
  if (started_ && options_.stopped) options_.stopped();
  if (status != 0 && exit_code_ == 0) return status;
  return exit_code_;
}

}  // namespace

int run_shell(const ShellOptions& options, const char* argv0) {
  // Global shortcuts, window placement and synthetic keys need X11.
  gdk_set_allowed_backends("x11");
  prepare_web_engine();
  // Left to GTK, a missing display ends the process inside the application's start-up with status 1
  // and a bare "cannot open display"; it is a start-up failure like any other.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = g_getenv("DISPLAY");
    const std::string display = name != nullptr && *name != '\0' ? std::string("\"") + name + "\"" : "(DISPLAY is not set)";
    std::fprintf(stderr, "%s: start-up failed: cannot open the X11 display %s; Quorel needs an X11 or XWayland desktop session\n",
                 options.context->identity.product_name.c_str(), display.c_str());
    return 101;
  }
  // The application object lives until the process ends: tasks still running on the runtime may
  // hold it, and nothing is released at exit.
  auto* app = new DesktopApp(options);
  return app->run(argv0);
}

}  // namespace quorel::shell
