#include "shell/desktop.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/glib_ptr.h"
#include "shell/desktop_window.h"
#include "shell/ipc_scheme.h"
#include "shell/single_instance.h"
#include "shell/web_settings.h"

namespace quorel::shell {
namespace {

using json = Json;
using platform::GPtr;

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

// A signal that ends the program as Quit does; lives as long as the process.
struct SignalQuit {
  App* app = nullptr;
  int signal = 0;
};

class DesktopApp final : public App {
 public:
  explicit DesktopApp(const ShellOptions& options)
      : App(*options.context, *options.runtime),
        options_(options),
        scheme_(*this, options.invoke, options.max_raw_body_bytes, windows_) {}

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

 private:
  static void on_activate(GtkApplication*, gpointer self);
  void second_launch(const std::vector<std::string>& switches);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  void start();
  void start_pages();
  WebKitWebContext* make_web_context();

  const ShellOptions& options_;
  GPtr<GtkApplication> gtk_app_;
  GPtr<WebKitWebContext> web_context_;
  std::vector<std::unique_ptr<DesktopWindow>> windows_;
  IpcScheme scheme_;
  bool started_ = false;
  int exit_code_ = 0;
};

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
  scheme_.attach(context);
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
  for (auto& window : windows_) window->place(gtk_app_.get());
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
    // A page missing from the build is fetched, and answered with what is missing, as any address.
    std::optional<std::string> document;
    if (auto asset = context().asset("/" + config.url)) document = std::move(asset->bytes);
    windows_.push_back(std::make_unique<DesktopWindow>(config, web_context_.get(), options_.automation, document));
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
