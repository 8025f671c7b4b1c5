/*
 * Works out the user's folders from environment variables. The two data folders share one lookup,
 * which creates nothing on disk. The runtime folder is made when missing, and its path is returned
 * only once its type, owner and mode have passed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/folders.h"

namespace quorel::platform {
namespace {

// The XDG rule: the variable when it holds an absolute path, else the fallback under $HOME. A
// relative value is ignored, as the base-directory specification requires.
Result<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // An empty variable falls through to HOME as well, since an empty path is not absolute.
  if (value != nullptr && std::filesystem::path(value).is_absolute()) return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || !std::filesystem::path(home).is_absolute()) {
    return fail(std::string("neither ") + variable + " nor HOME names an absolute folder");
  }
  return std::filesystem::path(home) / fallback;
}

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Result<std::filesystem::path> runtime_folder(const std::string& identifier) {
  std::filesystem::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    folder = std::filesystem::path(runtime) / identifier;
  } else {
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    // Users share the temporary folder, so the uid keeps their names apart: "app" for uid 1000
    // gives /tmp/app-1000.
    folder = temporary / (identifier + "-" + std::to_string(getuid()));
  }
  // Creating first and checking afterwards puts new and existing folders through the same tests.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error("create " + folder.string()));
  struct stat info {};
  // lstat does not follow a link, so a link to a folder fails the next test.
  if (::lstat(folder.c_str(), &info) != 0) return fail(system_error("inspect " + folder.string()));
  if (!S_ISDIR(info.st_mode)) return fail(folder.string() + " is not a folder");
  if (info.st_uid != getuid()) return fail(folder.string() + " belongs to another user");
  // Mode 0750 leaves 050 under this mask and is refused; 0700 leaves 0.
  if ((info.st_mode & 077) != 0) return fail(folder.string() + " is open to other users");
  return folder;
}

Result<std::filesystem::path> roaming_data_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> local_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

}  // namespace quorel::platform
