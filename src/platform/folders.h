#pragma once

#include <filesystem>

#include "result.h"

namespace quorel::platform {

// The per-user folder for settings that follow the user (XDG config home).
Result<std::filesystem::path> roaming_data_folder();

// The per-user folder for data that stays on this machine (XDG data home).
Result<std::filesystem::path> local_data_folder();

}  // namespace quorel::platform
