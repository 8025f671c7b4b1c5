#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "result.h"
#include "shell/app.h"
#include "shell/context.h"

// The window: one of the program's windows on X11, a GTK window holding a web view of our own page,
// which carries out the core's window requests and holds the window to them against window managers
// that lose a map or a resize.
namespace quorel::shell {

class DesktopWindow final : public Window {
 public:
  // Makes the window's web view and starts its page's load, with `document` as the page's own
  // document when given; the window itself is made by place(), once the application is registered,
  // so the page loads meanwhile.
  DesktopWindow(const WindowConfig& config, WebKitWebContext* web_context, bool automation,
                const std::optional<std::string>& document);
  void place(GtkApplication* app);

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
  // Until the page first reports a frame or changes a view in place, the store has held nothing but
  // the page's start, blank and transparent, beneath the view it draws now: its first reveal needs
  // no renewal, which would hold the pill back by two more of the page's frames at every start.
  enum class Renewal { pending, shortened, done };
  bool pristine_ = true;
  void end_pristine();
  Renewal renewal_ = Renewal::done;
  int shortened_by_ = 0;
  guint renewal_source_ = 0;
  void renew_step(Renewal next);
};

}  // namespace quorel::shell
