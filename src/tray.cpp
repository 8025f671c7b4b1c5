#include "tray.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "clipboard.h"
#include "log.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "preferences.h"
#include "tray_icon.h"
#include "window.h"

namespace quorel {
namespace {

constexpr const char* kTrayTarget = "quorel_lib::tray";
constexpr const char* kClipboardTarget = "quorel_lib::clipboard";
// A file manager that is slow to come up still gets this long to report; past it the launch is
// left to finish on its own.
constexpr std::chrono::seconds kOpenFolderLimit{30};

void copy_last_transcript(shell::App& app) {
  // Held through the write, so a paste storing a newer transcript meanwhile waits for it.
  std::lock_guard held(LAST_TRANSCRIPT.lock);
  if (!LAST_TRANSCRIPT.text) return;
  if (auto copied = set_clipboard_text(app, *LAST_TRANSCRIPT.text); !copied) {
    log::warn(kClipboardTarget, "[clipboard] copy last transcript failed: {}", copied.error());
  }
}

void open_log_folder(shell::App& app) {
  auto local = platform::local_data_folder();
  if (!local) {
    log::warn(kTrayTarget, "[tray] no log dir: {}", local.error());
    return;
  }
  auto uri = platform::file_uri(*local / app.context().identity.identifier / "logs");
  if (!uri) {
    log::warn(kTrayTarget, "[tray] no log dir: {}", uri.error());
    return;
  }
  // Off the main thread: a launcher can take until the file manager closes, and shortcuts and
  // IPC must go on meanwhile. The future is dropped; the outcome only reaches the log.
  app.runtime().spawn_blocking([address = std::move(*uri)] {
    if (auto opened = platform::open_with_default_handler(address, kOpenFolderLimit); !opened) {
      log::warn(kTrayTarget, "[tray] open log dir failed: {}", opened.error());
    }
  });
}

}  // namespace

const std::vector<platform::TrayMenuEntry>& tray_menu() {
  static const std::vector<platform::TrayMenuEntry> menu = {
      {"settings", "Settings", false},
      {"copy-last", "Copy Last Transcript", false},
      {"open-logs", "Open Log Folder", false},
      {"", "", true},
      {"quit", "Quit", false},
  };
  return menu;
}

Status setup_tray(shell::App& app) {
  platform::TrayIconSpec spec;
  spec.id = "quorel";
  spec.size = kTrayIconSize;
  spec.rgba = kTrayIconRgba;
  spec.title = app.context().identity.product_name;
  spec.tooltip = "Quorel - Voice Dictation";
  spec.menu = tray_menu();
  platform::TrayHandlers handlers;
  handlers.icon_event = [&app](const platform::TrayIconEvent& event) { on_tray_icon_event(app, event); };
  handlers.menu = [&app](const std::string& id) { on_tray_menu(app, id); };
  std::function<Result<std::unique_ptr<platform::TrayIcon>>(platform::TrayIconSpec, platform::TrayHandlers)> create;
  try {
    create = app.state<TrayPlugin>().create;
  } catch (const shell::StateNotManaged&) {
  }
  if (!create) return fail("tray init: no tray service is installed");
  auto icon = create(std::move(spec), std::move(handlers));
  if (!icon) return fail("tray init: " + icon.error());
  // Lives as long as the program: nothing changes or removes the icon while it runs.
  app.manage(std::shared_ptr<platform::TrayIcon>(std::move(*icon)));
  return {};
}

void install_menu_entry(shell::App& app) {
  auto entry = program_entry(app);
  Status installed = entry ? platform::menu_entry_install(*entry, {{"settings", "Settings", "--settings"}, {"quit", "Quit", "--quit"}})
                           : Status(fail(entry.error()));
  if (!installed) log::warn(kTrayTarget, "[tray] the application menu entry was not written: {}", installed.error());
}

void on_tray_icon_event(shell::App& app, const platform::TrayIconEvent& event) {
  using Event = platform::TrayIconEvent;
  if (event.kind == Event::Kind::click && event.button == Event::Button::left && event.state == Event::ButtonState::up) {
    show_settings(app);
  }
}

void on_tray_menu(shell::App& app, std::string_view id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "copy-last") {
    copy_last_transcript(app);
  } else if (id == "open-logs") {
    open_log_folder(app);
  } else if (id == "settings") {
    show_settings(app);
  }
}

void show_settings(shell::App& app) {
  // No focus request and no change of mode or place: the page decides what the event means.
  if (shell::Window* window = main_window(app)) (void)window->show();
  app.emit("show-settings", shell::Json(nullptr));
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string&) {
  // The application menu's Quit: the desktop's form of the tray menu's.
  if (std::find(args.begin(), args.end(), "--quit") != args.end()) return on_tray_menu(app, "quit");
  show_settings(app);
}

}  // namespace quorel
