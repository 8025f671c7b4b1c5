#include "platform/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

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

// What a path that is not a regular file is, for the refusal.
Status regular_within(const struct stat& info, std::uint64_t max_bytes) {
  if (S_ISFIFO(info.st_mode)) return fail("a FIFO, not a regular file");
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return fail("a device, not a regular file");
  if (S_ISDIR(info.st_mode)) return fail("a folder, not a regular file");
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_bytes) {
    return fail(std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) + " such a file can have");
  }
  return {};
}

}  // namespace

UniqueFd open_for_reading(const std::filesystem::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

UniqueFd open_for_writing(const std::filesystem::path& path, WriteMode mode) {
  if (mode == WriteMode::append) return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

long read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

std::optional<std::uint64_t> file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool sync_file(int fd) { return ::fsync(fd) == 0; }

bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool folder_readable(const std::filesystem::path& folder) { return ::access(folder.c_str(), R_OK | X_OK) == 0; }

Result<UniqueFd> open_regular_for_reading(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Looked at before it is opened: opening some devices already has effects.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (auto checked = regular_within(info, max_bytes); !checked) return fail(checked.error());
  // Non-blocking, so a FIFO put there since the look cannot hold the open; then looked at again.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (auto checked = regular_within(info, max_bytes); !checked) return fail(checked.error());
  // A regular file's reads never wait anyway; the flag is dropped so nothing downstream sees EAGAIN.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return fd;
}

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

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
  // O_NONBLOCK so that a FIFO at the path cannot hang start-up; it is refused just below anyway.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(os_error_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) break;
    bytes.append(buffer, std::size_t(got));
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<MemoryFile> memory_file(const char* name, std::string_view bytes) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return fail(os_error_text(errno));
  std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd.get());
  return MemoryFile{std::move(fd), std::move(path)};
}

}  // namespace quorel::platform
