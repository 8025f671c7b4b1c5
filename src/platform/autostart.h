#pragma once

#include <filesystem>
#include <string>

#include "result.h"

// Starting the program when the user logs in to the desktop session.
namespace quorel::platform {

// What the session is told to start: `id` names the entry (one per program), `name` is shown in the
// session's list of start-up programs, `executable` is run without arguments.
struct LoginItem {
  std::string id;
  std::string name;
  std::filesystem::path executable;
};

// True only when the entry exists and the session would act on it (not hidden, not switched off).
Result<bool> autostart_is_enabled(const std::string& id);

// Writes the entry whole or leaves the previous one as it was.
Status autostart_enable(const LoginItem& item);

// Removes the entry; an entry that is already gone counts as removed.
Status autostart_disable(const std::string& id);

// The absolute path of the program file this process runs.
Result<std::filesystem::path> running_executable();

}  // namespace quorel::platform
