#pragma once

#include <filesystem>
#include <string>

#include "result.h"

namespace quorel::platform {

// The per-user folder for settings that follow the user (XDG config home).
Result<std::filesystem::path> roaming_data_folder();

// The per-user folder for data that stays on this machine (XDG data home).
Result<std::filesystem::path> local_data_folder();

// The program's own folder for the files of a running session (sockets, locks), which only this
// user can enter, made when missing: "<identifier>" in $XDG_RUNTIME_DIR, else "<identifier>-<uid>"
// in the temporary folder. One that exists already must be a real folder (not a link), owned by the
// user and closed to everyone else.
Result<std::filesystem::path> runtime_folder(const std::string& identifier);

}  // namespace quorel::platform
