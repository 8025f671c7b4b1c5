#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"
#include "result.h"
#include "shell/app.h"

// The notification-area icon, the program's lasting presence, and what its clicks, its menu and a
// second launch of the program do.
namespace quorel {

// The desktop's tray service, installed before setup like the shell's other services, so that tests
// can stand in for it.
struct TrayPlugin {
  std::function<Result<std::unique_ptr<platform::TrayIcon>>(platform::TrayIconSpec, platform::TrayHandlers)> create;
};

// Settings, Copy Last Transcript, Open Log Folder, a separator, Quit: in display order.
const std::vector<platform::TrayMenuEntry>& tray_menu();

// Builds the menu and the icon; a failure answers "tray init: " and the shell's text.
Status setup_tray(shell::App& app);

// Writes the program's entry in the desktop's application menu, at every start so that it names this
// program file: launching it opens the settings, and its actions open them or quit, as the tray menu
// does, also where no tray shows. A failure is logged.
void install_menu_entry(shell::App& app);

// The release of a left click shows the settings; every other event is ignored.
void on_tray_icon_event(shell::App& app, const platform::TrayIconEvent& event);

// The chosen menu item by its id; an unknown id does nothing.
void on_tray_menu(shell::App& app, std::string_view id);

// Shows the main window, when there is one, and emits "show-settings"; never fails.
void show_settings(shell::App& app);

// The program was launched again; this running instance quits when it was launched with "--quit",
// else shows its settings.
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace quorel
