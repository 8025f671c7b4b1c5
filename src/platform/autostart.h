#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "result.h"

// Starting the program when the user logs in to the desktop session.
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

// The absolute path of the program file this process runs.
Result<std::filesystem::path> running_executable();

}  // namespace quorel::platform
