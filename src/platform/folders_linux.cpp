#include <cstdlib>
#include <string>

#include "platform/folders.h"

namespace quorel::platform {
namespace {

// The XDG rule: the variable when it holds an absolute path, else the fallback under $HOME. A
// relative value is ignored, as the base-directory specification requires.
Result<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && std::filesystem::path(value).is_absolute()) return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || !std::filesystem::path(home).is_absolute()) {
    return fail(std::string("neither ") + variable + " nor HOME names an absolute folder");
  }
  return std::filesystem::path(home) / fallback;
}

}  // namespace

Result<std::filesystem::path> roaming_data_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> local_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

}  // namespace quorel::platform
