#include "platform/file.h"

#include <fcntl.h>

#include <cstdio>
#include <system_error>

namespace quorel::platform {
namespace {

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

Status sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  // Some file systems cannot sync a folder and say so with EINVAL; the rename itself is still atomic.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(os_error_text(errno));
  return {};
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(os_error_text(errno));
  const auto abandon = [&](int error) -> Status {
    ::unlink(temporary.c_str());
    return fail(os_error_text(error));
  };
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return abandon(errno);
  // The bytes reach the disk before the rename, so the rename can never expose an empty or partial file.
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (const int closed = fd.close(); closed != 0) return abandon(closed);
  if (std::rename(temporary.c_str(), target.c_str()) != 0) return abandon(errno);
  return sync_folder(target.parent_path());
}

}  // namespace quorel::platform
