#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

// TCP on the IPv4 loopback address, without blocking: a listener, the connections it accepts, and one
// wait on several of them. Errors are the operating system's text with its number, as
// "Address already in use (os error 98)".
namespace quorel::platform {

class LoopbackConnection;
class LoopbackListener;

// One socket of the system, closed on every path; the handle is wide enough for any system's sockets.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(std::intptr_t handle) : handle_(handle) {}
  SocketHandle(SocketHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  ~SocketHandle() { close(); }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  std::intptr_t get() const { return handle_; }
  bool open() const { return handle_ >= 0; }
  void close();

 private:
  std::intptr_t handle_ = -1;
};

// What woke a wait on a listener and its connections.
struct LoopbackReadiness {
  bool listener_ready = false;    // a connection waits to be accepted
  bool listener_failed = false;   // the listening socket itself failed
  std::vector<bool> connections;  // per connection: something to read, an end, or a fault
};

// Waits at most `limit` until `listener` (unless null) has a connection waiting or one of
// `connections` can be read. A signal ends the wait early with nothing ready. Fails with the system's
// text.
Result<LoopbackReadiness> wait_on_loopback(const LoopbackListener* listener,
                                           std::span<const LoopbackConnection* const> connections,
                                           std::chrono::milliseconds limit);

// One accepted connection, closed on every path.
class LoopbackConnection {
 public:
  bool open() const { return socket_.open(); }
  void close() { socket_.close(); }

  // Reads what has arrived into `buffer` without waiting: the bytes read, 0 when nothing waits now,
  // none when the peer closed the connection or it broke.
  std::optional<std::size_t> receive(std::span<char> buffer);

  // Writes `bytes` until all are out, `deadline` passes, or the connection fails, then closes the
  // sending side; a peer that went away is no fault.
  void send_then_end(std::string_view bytes, std::chrono::steady_clock::time_point deadline);

 private:
  friend class LoopbackListener;
  friend Result<LoopbackReadiness> wait_on_loopback(const LoopbackListener*, std::span<const LoopbackConnection* const>,
                                                    std::chrono::milliseconds);
  explicit LoopbackConnection(SocketHandle socket) : socket_(std::move(socket)) {}
  SocketHandle socket_;
};

// What one accept found.
struct Accepted {
  std::optional<LoopbackConnection> connection;  // none when no connection waits now
  // The process ran out of descriptors or memory: the listener stays readable, so accepting should
  // pause a while instead of spinning.
  bool out_of_resources = false;
};

// A socket listening on 127.0.0.1, closed on every path.
class LoopbackListener {
 public:
  // Listens at `port`, once; a port that lingers from connections just closed counts as free.
  static Result<LoopbackListener> listen(std::uint16_t port);

  // The next connection that waits, without waiting; one aborted before it was taken counts as none.
  // Fails on a fault of the listener itself.
  Result<Accepted> accept();

 private:
  friend Result<LoopbackReadiness> wait_on_loopback(const LoopbackListener*, std::span<const LoopbackConnection* const>,
                                                    std::chrono::milliseconds);
  explicit LoopbackListener(SocketHandle socket) : socket_(std::move(socket)) {}
  SocketHandle socket_;
};

// Whether `text` is an IPv6 address in the system's notation.
bool is_ipv6_address(const std::string& text);

}  // namespace quorel::platform
