/*
 * Lets one process per user folder hold an instance lock while later launches pass it their
 * switches over a Unix socket. claim_single_instance takes a file lock first: the holder listens
 * through a SocketGuard, and a process that finds it held sends one line with hand_over and gets
 * an empty claim. The guard's GLib callbacks accept connections, collect the line, answer it and
 * call the launch handler. Sender and receiver share one line format and one length limit, so
 * launch_line and parse_launch_line must change together.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

#include "platform/file.h"
#include "platform/folders.h"

namespace quorel::shell {
namespace {

namespace fs = std::filesystem;

// What a second launch says, one line: "launch" and its switches, each after a blank; and what the
// running instance answers once it has taken it.
constexpr std::string_view kLaunch = "launch";
constexpr std::string_view kTaken = "ok\n";
// A line longer than this is no launch of ours.
constexpr std::size_t kLineLimit = 256;
// The running instance may still be between taking the lock and listening.
constexpr int kConnectTries = 40;
// When each connect fails at once, 40 tries with 39 pauses of 25 ms between them give the other
// process about 975 ms to start listening.
constexpr std::chrono::milliseconds kConnectPause{25};
constexpr std::chrono::seconds kDeliveryLimit{10};
// A running instance whose backlog is full makes connect() wait; that wait counts as a missed try.
constexpr std::chrono::milliseconds kConnectLimit{250};
// Out of descriptors, the listener stays readable; accepting pauses this long instead of spinning.
constexpr guint kAcceptPauseMs = 100;
// A connection that says nothing is dropped after this long.
constexpr guint kQuietConnectionMs = 5000;

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

using platform::UniqueFd;

// The path must fit with its terminating null, so a path exactly as long as sun_path is refused
// rather than cut short, which would name another socket.
Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return fail("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Splits the bound into whole seconds and the rest in microseconds: 250 ms becomes 0 s and 250000
// µs. The bound applies to each blocking call, not to the exchange as a whole.
void set_timeouts(int fd, std::chrono::milliseconds bound) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(bound.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(bound.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

std::string launch_line(const std::vector<std::string>& switches) {
  std::string line(kLaunch);
  for (const auto& word : switches) line += " " + word;
  return line + "\n";
}

// The switches of a launch line without its newline; none when it is not one.
std::optional<std::vector<std::string>> parse_launch_line(std::string_view line) {
  // After the prefix, each switch must follow exactly one blank. "launch a b" gives "a" and "b",
  // and a bare "launch" gives an empty list, which still counts as a launch. "launcher", "launch "
  // and a doubled blank give none.
  if (!line.starts_with(kLaunch)) return std::nullopt;
  line.remove_prefix(kLaunch.size());
  std::vector<std::string> switches;
  while (!line.empty()) {
    if (line.front() != ' ' || line.size() == 1) return std::nullopt;
    line.remove_prefix(1);
    const std::size_t end = std::min(line.find(' '), line.size());
    if (end == 0) return std::nullopt;
    switches.emplace_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return switches;
}

// The second launch: tells the running instance and waits, within bounds, until it has taken it.
Status hand_over(const sockaddr_un& address, const std::string& line) {
  std::string last_error = "no attempt";
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kConnectPause);
    // Each try gets a new socket, and only a failed connect is retried. Once connected, any
    // failure ends the hand-over, so a line that may have been received is not sent twice.
    UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection) return fail(system_error("socket"));
    set_timeouts(connection.get(), kConnectLimit);
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      last_error = system_error("connect");
      continue;
    }
    set_timeouts(connection.get(), kDeliveryLimit);
    // MSG_NOSIGNAL turns a connection closed by the other side into an error here instead of a
    // SIGPIPE, which by default would end the process.
    if (::send(connection.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return fail(system_error("send"));
    }
    std::string answer;
    char buffer[16];
    // A stream may deliver the answer in pieces, so reading goes on until at least its three bytes
    // are there.
    while (answer.size() < kTaken.size()) {
      const ssize_t got = ::recv(connection.get(), buffer, sizeof(buffer), 0);
      if (got <= 0) return fail(got == 0 ? std::string("the running instance closed the connection") : system_error("recv"));
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    if (answer != kTaken) return fail("unexpected answer from the running instance");
    return {};
  }
  return fail(last_error);
}

// Owns the lock and the listening socket for as long as this process is the running instance. Its
// sources carry a raw pointer to it, so it must stay at one address, and its destructor removes
// them before its members go.
class SocketGuard final : public InstanceGuard {
 public:
  SocketGuard(UniqueFd lock, UniqueFd listener, fs::path socket_path, LaunchHandler on_launch)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        socket_path_(std::move(socket_path)),
        on_launch_(std::move(on_launch)) {
    watch_ = g_unix_fd_add(listener_.get(), G_IO_IN, on_incoming, this);
  }
  ~SocketGuard() override {
    if (watch_ != 0) g_source_remove(watch_);
    if (resume_ != 0) g_source_remove(resume_);
    for (auto& [key, connection] : connections_) {
      g_source_remove(connection->reader);
      g_source_remove(connection->timer);
    }
    // Still under the lock, so no newer instance's socket is removed.
    ::unlink(socket_path_.c_str());
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

 private:
  // One accepted connection, owned by the map under its own address. Its reader and timer both
  // point at it: whichever finishes it removes the other source before erasing it, and ends its
  // own by its return value.
  struct Connection {
    SocketGuard* owner = nullptr;
    UniqueFd fd;
    std::string received;
    guint reader = 0;
    guint timer = 0;
  };

  static gboolean on_incoming(gint, GIOCondition, gpointer self) {
    auto* me = static_cast<SocketGuard*>(self);
    for (;;) {
      UniqueFd accepted(::accept4(me->listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!accepted) {
        // The listener does not block, so the loop takes all waiting connections until none is
        // left; these errors leave the watch in place.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return G_SOURCE_CONTINUE;
        // Returning G_SOURCE_REMOVE ends this watch, so its id is cleared first: the destructor
        // must not remove a source that is gone. From here until on_resume, resume_ is set
        // instead.
        me->watch_ = 0;
        me->resume_ = g_timeout_add(kAcceptPauseMs, on_resume, me);
        return G_SOURCE_REMOVE;
      }
      // The folder is private already; the peer's user is checked all the same.
      ucred peer{};
      socklen_t length = sizeof(peer);
      if (::getsockopt(accepted.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) continue;
      auto connection = std::make_unique<Connection>();
      Connection* raw = connection.get();
      raw->owner = me;
      raw->fd = std::move(accepted);
      raw->reader = g_unix_fd_add(raw->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, raw);
      // The timer is not restarted when data arrives, so it bounds the whole wait for a line,
      // however many pieces it comes in.
      raw->timer = g_timeout_add(kQuietConnectionMs, on_quiet, raw);
      me->connections_.emplace(raw, std::move(connection));
    }
  }

  static gboolean on_resume(gpointer self) {
    auto* me = static_cast<SocketGuard*>(self);
    me->resume_ = 0;
    me->watch_ = g_unix_fd_add(me->listener_.get(), G_IO_IN, on_incoming, me);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    SocketGuard* me = connection->owner;
    char buffer[64];
    const ssize_t got = ::recv(connection->fd.get(), buffer, sizeof(buffer), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (got > 0) connection->received.append(buffer, static_cast<std::size_t>(got));
    const std::size_t end = connection->received.find('\n');
    // Waits on only while data came, no newline is in yet and the limit is not reached. End of
    // stream, an error or an overlong line falls through and closes the connection.
    if (got > 0 && end == std::string::npos && connection->received.size() < kLineLimit) return G_SOURCE_CONTINUE;
    std::optional<std::vector<std::string>> switches;
    // Exactly one line: anything after it is no launch of ours.
    if (end != std::string::npos && end + 1 == connection->received.size() && end < kLineLimit) {
      switches = parse_launch_line(std::string_view(connection->received).substr(0, end));
    }
    if (switches) ::send(connection->fd.get(), kTaken.data(), kTaken.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The answer goes out before the handler runs, so the second launch does not wait for it. The
    // connection is gone after the erase; the switches are copies and outlive it.
    g_source_remove(connection->timer);
    me->connections_.erase(connection);
    if (switches && me->on_launch_) me->on_launch_(*switches);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_quiet(gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    g_source_remove(connection->reader);
    connection->owner->connections_.erase(connection);
    return G_SOURCE_REMOVE;
  }

  // Declared first and so destroyed last: the lock is held until the socket file is unlinked and
  // the listener closed.
  UniqueFd lock_;
  UniqueFd listener_;
  fs::path socket_path_;
  LaunchHandler on_launch_;
  guint watch_ = 0;
  guint resume_ = 0;
  std::map<Connection*, std::unique_ptr<Connection>> connections_;
};

}  // namespace

Result<InstanceClaim> claim_single_instance(const std::string& identifier, const std::vector<std::string>& switches,
                                            bool start, LaunchHandler on_launch) {
  // A blank or newline inside a switch would split it or end the line early, and an empty one
  // would make a doubled blank, which the parser refuses.
  for (const auto& word : switches) {
    if (word.empty() || word.find_first_of(" \n") != std::string::npos) return fail("a switch cannot be handed over: " + word);
  }
  const std::string line = launch_line(switches);
  // The size counts the newline: at 256 bytes it stands at index 255, just within what on_readable
  // accepts.
  if (line.size() > kLineLimit) return fail("the switches are too long to hand over");
  auto folder = platform::runtime_folder(identifier);
  if (!folder) return fail(folder.error());
  const fs::path lock_path = *folder / "instance.lock";
  const fs::path socket_path = *folder / "instance.socket";
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());

  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(system_error("open " + lock_path.string()));
  int locked = 0;
  do {
    // The kernel drops this lock when its descriptor closes, even after a crash, so a lock file
    // left on disk blocks nobody.
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return fail(system_error("lock " + lock_path.string()));
    // Another process runs; whether or not it takes the launch, this one is done.
    if (auto handed = hand_over(*address, line); !handed) {
      std::fprintf(stderr, "the running instance did not take the launch: %s\n", handed.error().c_str());
    }
    return InstanceClaim{};
  }
  // Without a start, the lock is let go on return and the socket file stays untouched.
  if (!start) return InstanceClaim{nullptr, true};

  // A socket left by an instance that ended without cleaning up; the lock says none runs now.
  ::unlink(socket_path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return fail(system_error("socket"));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return fail(system_error("bind " + socket_path.string()));
  }
  // The mode is set before listen, and until then connects are refused, so no connection is made
  // under a wider mode.
  if (::chmod(socket_path.c_str(), 0600) != 0) return fail(system_error("chmod " + socket_path.string()));
  if (::listen(listener.get(), 8) != 0) return fail(system_error("listen " + socket_path.string()));
  return InstanceClaim{std::make_unique<SocketGuard>(std::move(lock), std::move(listener), socket_path, std::move(on_launch))};
}

}  // namespace quorel::shell
