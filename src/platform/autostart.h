#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "result.h"

// The program's desktop entries: starting it when the user logs in to the desktop session, and its
// entry in the desktop's application menu.
namespace quorel::platform {

// What the session is told to start: `id` names the entry (one per program), `name` is shown in the
// session's list of start-up programs, `executable` is run without arguments. The picture, when
// there is one (`icon_size` square, 8-bit RGBA with straight alpha, rows top to bottom), is shown
// beside the name.
struct LoginItem {
  std::string id;
  std::string name;
  std::filesystem::path executable;
  std::span<const std::uint8_t> icon_rgba = {};
  std::uint32_t icon_size = 0;
};

// True only when the entry exists and the session would act on it (not hidden, not switched off).
Result<bool> autostart_is_enabled(const std::string& id);

// Writes the entry whole or leaves the previous one as it was. A program that is installed nowhere
// has no icon file of its own: the picture is written as "<id>.png" into the user's icon theme
// folder ($XDG_DATA_HOME/icons/hicolor/<size>x<size>/apps), which desktops search by name, and the
// entry names it by `id`.
Status autostart_enable(const LoginItem& item);

// Removes the entry; an entry that is already gone counts as removed.
Status autostart_disable(const std::string& id);

// An action the application menu offers beside the entry (its right-click list): `id` names it,
// `name` is shown, and the program runs with the one argument `argument`.
struct EntryAction {
  std::string id;
  std::string name;
  std::string argument;
};

// Writes the program's entry in the application menu ($XDG_DATA_HOME/applications/<id>.desktop) with
// `actions`, the picture installed as for autostart; whole or leaves the previous one as it was.
Status menu_entry_install(const LoginItem& item, const std::vector<EntryAction>& actions);

// The absolute path of the program file this process runs.
Result<std::filesystem::path> running_executable();

}  // namespace quorel::platform
