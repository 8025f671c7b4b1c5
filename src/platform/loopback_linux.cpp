/*
 * Wraps non-blocking IPv4 sockets on the loopback address. A caller listens, waits with poll on
 * the listener and its connections, then accepts or receives from those reported ready. Accepted
 * sockets are non-blocking too, so only the wait and a send into a full buffer pause. SocketHandle
 * owns each descriptor and closes it when its holder goes away.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/loopback.h"

namespace quorel::platform {
namespace {

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

int fd_of(const SocketHandle& socket) { return static_cast<int>(socket.get()); }

}  // namespace

// Resetting to -1 makes a second close, or the destructor after it, do nothing, so a number the
// system has since reused is not closed.
void SocketHandle::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::optional<std::size_t> LoopbackConnection::receive(std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::recv(fd_of(socket_), buffer.data(), buffer.size(), 0);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // Zero bytes means the peer ended its side; an empty buffer would give the same answer, so
    // pass one with room.
    return std::nullopt;
  }
}

void LoopbackConnection::send_then_end(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  const int fd = fd_of(socket_);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a SIGPIPE, which by
    // default ends the process.
    const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Recomputed before each wait, so repeated waits share one deadline; less than a millisecond
      // rounds down to 0 and gives up.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
      continue;
    }
    break;
  }
  ::shutdown(fd, SHUT_WR);
}

Result<LoopbackListener> LoopbackListener::listen(std::uint16_t port) {
  LoopbackListener listener(SocketHandle(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  const int fd = fd_of(listener.socket_);
  if (fd < 0) return fail(os_error(errno));
  // Lets a sign-in bind right after the previous one, whose answered connections linger in TIME_WAIT.
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR has to be set before bind, which is where it takes effect.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    return fail(os_error(errno));
  }
  return listener;
}

Result<Accepted> LoopbackListener::accept() {
  const int fd = ::accept4(fd_of(socket_), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) return Accepted{LoopbackConnection(SocketHandle(fd)), false};
  switch (errno) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      // The listener itself is still good after these, so the answer is empty rather than a
      // failure.
      return Accepted{};
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return Accepted{std::nullopt, true};
    default:
      return fail(os_error(errno));
  }
}

Result<LoopbackReadiness> wait_on_loopback(const LoopbackListener* listener,
                                           std::span<const LoopbackConnection* const> connections,
                                           std::chrono::milliseconds limit) {
  std::vector<pollfd> watched;
  // Slot 0 is kept even without a listener: poll skips a negative descriptor and leaves its
  // revents 0, so connection i stays at slot i + 1.
  watched.push_back({listener ? fd_of(listener->socket_) : -1, POLLIN, 0});
  for (const LoopbackConnection* c : connections) watched.push_back({fd_of(c->socket_), POLLIN, 0});
  LoopbackReadiness readiness;
  readiness.connections.assign(connections.size(), false);
  if (::poll(watched.data(), watched.size(), static_cast<int>(limit.count())) < 0) {
    if (errno == EINTR) return readiness;
    return fail(os_error(errno));
  }
  readiness.listener_failed = (watched[0].revents & (POLLERR | POLLNVAL)) != 0;
  readiness.listener_ready = (watched[0].revents & POLLIN) != 0;
  // poll reports POLLHUP and POLLERR unasked, so a broken connection counts as ready and the next
  // receive can find its end.
  for (std::size_t i = 0; i < connections.size(); ++i) readiness.connections[i] = watched[i + 1].revents != 0;
  return readiness;
}

bool is_ipv6_address(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace quorel::platform
