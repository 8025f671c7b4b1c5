#include "shell/desktop.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/log.h"

namespace quorel::shell {
namespace {

using nlohmann::json;

constexpr std::string_view kScheme = "quorel";
constexpr std::string_view kOrigin = "quorel://localhost";
constexpr std::string_view kIpcPrefix = "/ipc/";
constexpr std::string_view kShellPrefix = "/shell/";
constexpr const char* kMovedEvent = "quorel://window-moved";

// Drops a GObject reference when it goes out of scope; the one owner of every GObject made here.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Our own page, and nothing else, lives under this prefix.
bool is_own_address(const char* uri) {
  return uri != nullptr && starts_with(uri, std::string(kOrigin) + "/");
}

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// One answer to a request of the quorel:// scheme. The page can only see a content type that
// travels as a header, so it is always set there.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, const char* content_type,
            std::string body) {
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, held);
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
    return finish(request, 200, "OK", "application/octet-stream", std::string(bytes->begin(), bytes->end()));
  }
  finish(request, 200, "OK", "application/json", dump_json(std::get<json>(*outcome)));
}

Result<std::string> read_body(WebKitURISchemeRequest* request) {
  GPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  if (!stream) return body;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    GError* error = nullptr;
    gssize got = g_input_stream_read(stream.get(), chunk.data(), chunk.size(), nullptr, &error);
    if (got < 0) {
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return fail("request body: " + text);
    }
    if (got == 0) return body;
    body.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// The page marks a raw body itself; anything else must be the JSON argument object.
Result<Body> read_payload(WebKitURISchemeRequest* request) {
  auto body = read_body(request);
  if (!body) return fail(body.error());
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* type = headers != nullptr ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  std::string_view content_type = type != nullptr ? type : "";
  if (content_type == "application/octet-stream") return Body{Bytes(body->begin(), body->end())};
  if (content_type != "application/json") return fail("unsupported request content type: " + std::string(content_type));
  if (body->empty()) return Body{json(nullptr)};
  try {
    return Body{json::parse(*body)};
  } catch (const json::exception& error) {
    return fail(std::string("invalid JSON body: ") + error.what());
  }
}

class DesktopApp;

class DesktopWindow final : public Window {
 public:
  DesktopWindow(DesktopApp& app, const WindowConfig& config, WebKitWebContext* web_context, bool automation);

  const std::string& label() const override { return config_.label; }
  Status show() override {
    if (widget_ == nullptr) return fail("window is gone");
    gtk_widget_show(widget_);
    return {};
  }
  Status hide() override {
    if (widget_ == nullptr) return fail("window is gone");
    gtk_widget_hide(widget_);
    return {};
  }
  bool is_visible() const override { return widget_ != nullptr && gtk_widget_get_visible(widget_); }

  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(widget_); }
  void deliver(const std::string& event, const std::string& payload_json);
  Status start_dragging();

 private:
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);

  WindowConfig config_;
  GtkWidget* widget_ = nullptr;  // owned by GTK; null once destroyed
  WebKitWebView* view_ = nullptr;
  int last_x_ = G_MININT;
  int last_y_ = G_MININT;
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
      if (window->label() == label) return window.get();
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
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  void start();
  void serve(WebKitURISchemeRequest* request);
  DesktopWindow* caller(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request, DesktopWindow& window, std::string command);
  void serve_shell(WebKitURISchemeRequest* request, DesktopWindow& window, const std::string& operation);
  void serve_asset(WebKitURISchemeRequest* request, const std::string& path);
  WebKitWebContext* make_web_context();

  const ShellOptions& options_;
  GPtr<GtkApplication> gtk_app_;
  GPtr<WebKitWebContext> web_context_;
  std::vector<std::unique_ptr<DesktopWindow>> windows_;
  bool started_ = false;
  int exit_code_ = 0;
};

DesktopWindow::DesktopWindow(DesktopApp& app, const WindowConfig& config, WebKitWebContext* web_context,
                             bool automation)
    : config_(config) {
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

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (config.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // A page or a WebDriver session that closes the view closes its window, like the user would.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), widget_);
  gtk_container_add(GTK_CONTAINER(widget_), GTK_WIDGET(view_));

  g_signal_connect(widget_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(widget_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* me = static_cast<DesktopWindow*>(self);
                     me->widget_ = nullptr;
                     me->view_ = nullptr;
                   }),
                   this);

  webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/" + config.url).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (config.visible) gtk_widget_show(widget_);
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

  // Pages of other origins can reach this handler and same-origin requests carry no Origin
  // header, so the check is on who asks: one of our views, showing our own page.
  DesktopWindow* window = caller(request);
  if (window == nullptr) return finish_rejection(request, 403, "the IPC bridge is only open to the application's page");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") return finish_rejection(request, 400, "IPC calls are POST requests");
  if (ipc) return serve_ipc(request, *window, path.substr(kIpcPrefix.size()));
  serve_shell(request, *window, path.substr(kShellPrefix.size()));
}

void DesktopApp::serve_ipc(WebKitURISchemeRequest* request, DesktopWindow& window, std::string command) {
  auto payload = read_payload(request);
  if (!payload) return finish_rejection(request, 400, payload.error());

  g_object_ref(request);
  auto held = std::shared_ptr<WebKitURISchemeRequest>(request, [](WebKitURISchemeRequest* r) { g_object_unref(r); });
  auto resolver = std::make_shared<Resolver>([this, held](Result<Body> outcome) {
    if (g_main_context_is_owner(g_main_context_default())) return finish_answer(held.get(), std::move(outcome));
    auto shared_outcome = std::make_shared<Result<Body>>(std::move(outcome));
    run_on_main([held, shared_outcome] { finish_answer(held.get(), std::move(*shared_outcome)); });
  });

  InvokeCall call{command, std::move(*payload), this, window.label(), resolver};
  bool handled = false;
  try {
    handled = options_.invoke(call);
  } catch (const std::exception& error) {
    resolver->reject(error.what());
    return;
  }
  if (!handled) resolver->reject("command " + command + " not found");
}

void DesktopApp::serve_shell(WebKitURISchemeRequest* request, DesktopWindow& window, const std::string& operation) {
  if (!context().allows(window.label(), operation)) {
    return finish_rejection(request, 400, "shell operation " + operation + " is not allowed");
  }
  Status done = fail("shell operation " + operation + " is not available");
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
    if (me->options_.second_instance) me->options_.second_instance(*me);
    return;
  }
  me->started_ = true;
  me->start();
}

void DesktopApp::start() {
  web_context_.reset(make_web_context());
  for (const WindowConfig& config : context().windows) {
    windows_.push_back(std::make_unique<DesktopWindow>(*this, config, web_context_.get(), options_.automation));
  }
  Status ready = options_.setup ? options_.setup(*this) : Status{};
  if (!ready) {
    std::fprintf(stderr, "%s: start-up failed: %s\n", context().identity.product_name.c_str(), ready.error().c_str());
    std::fflush(stderr);
    exit_code_ = 101;
    g_application_quit(G_APPLICATION(gtk_app_.get()));
  }
}

int DesktopApp::run(const char* argv0) {
  gtk_app_.reset(gtk_application_new(context().identity.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(gtk_app_.get(), "activate", G_CALLBACK(on_activate), this);
  // The program's own flags were read before; GApplication only needs the program name.
  char* args[] = {const_cast<char*>(argv0), nullptr};
  const int status = g_application_run(G_APPLICATION(gtk_app_.get()), 1, args);
  if (status != 0 && exit_code_ == 0) return status;
  return exit_code_;
}

}  // namespace

int run_shell(const ShellOptions& options, const char* argv0) {
  // Global shortcuts, window placement and synthetic keys need X11.
  gdk_set_allowed_backends("x11");
  // The application object lives until the process ends: tasks still running on the runtime may
  // hold it, and nothing is released at exit.
  auto* app = new DesktopApp(options);
  return app->run(argv0);
}

}  // namespace quorel::shell
