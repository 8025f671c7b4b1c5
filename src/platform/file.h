#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// The POSIX file descriptor handling that the settings store, the model files and the download share.
namespace quorel::platform {

// One open file descriptor, closed on every path.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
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
  int fd_;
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

}  // namespace quorel::platform
