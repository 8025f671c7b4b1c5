#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"

// The POSIX file handling shared by the settings store, the autostart entry, the single-instance
// lock, the model files and the download.
namespace quorel::platform {

// One open file descriptor, closed on every path.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  explicit operator bool() const { return ok(); }
  // Closes now and answers the close's own error (0 when none): some file systems (NFS) report a
  // deferred write error only there. errno is left as the close set it.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Writes every byte, retrying interrupted and partial writes; false with errno set on failure.
inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, next, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Opens for reading; an invalid descriptor with errno set on failure.
UniqueFd open_for_reading(const std::filesystem::path& path);

// Opens for writing, created (mode 0644, less the umask) and emptied, or kept and appended to; an
// invalid descriptor with errno set on failure.
enum class WriteMode { replace, append };
UniqueFd open_for_writing(const std::filesystem::path& path, WriteMode mode);

// Reads up to `size` bytes, trying again when a signal interrupts: the bytes read, 0 at the end, or
// -1 with errno set.
long read_some(int fd, void* buffer, std::size_t size);

// The size in bytes of an open file; none with errno set on failure.
std::optional<std::uint64_t> file_size(int fd);

// Flushes an open file's data to the disk; false with errno set on failure.
bool sync_file(int fd);

// Renames `from` over `to`, atomically on one file system; false with errno set on failure.
bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// True when the folder's files can be listed and opened; false with errno set otherwise.
bool folder_readable(const std::filesystem::path& folder);

// Opens a regular file of at most `max_bytes` for reading. Anything else is refused before a byte
// is read: a FIFO (whose open or read would wait for a writer), a device such as /dev/zero (which
// never ends), a directory, or a file larger than the bound. A link counts by its target. The
// refusal says what the path is ("a FIFO, not a regular file", "a device, not a regular file",
// "a folder, not a regular file", "N bytes, more than the M such a file can have"); an open that
// fails answers the operating system's text.
Result<UniqueFd> open_regular_for_reading(const std::filesystem::path& path, std::uint64_t max_bytes);

// The whole content of the file at `path`; none when nothing is there. Anything but a regular file is
// refused ("not a regular file", the system's text for a folder), without waiting on a FIFO.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// Replaces `target` with `bytes` so that a reader, or the disk after a power loss, sees the old
// content or the new one and never a part: written beside it as "<target>.tmp" (created with `mode`,
// less the umask), flushed, renamed over it, and the folder flushed. A failure answers the operating
// system's own text for it and leaves the old content in place.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// A file that exists in memory only, for a library that takes a setting only as the path of a file
// to read: `path` opens it, from this process alone, while `fd` stays open.
struct MemoryFile {
  UniqueFd fd;
  std::filesystem::path path;
};

// A memory file holding `bytes`; `name` shows in the process's descriptor list only. Fails with the
// operating system's text.
Result<MemoryFile> memory_file(const char* name, std::string_view bytes);

}  // namespace quorel::platform
