#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "result.h"

// An unbounded first-in first-out channel between threads: any number of senders, one receiver.
// The receiver learns that the channel is disconnected once every sender is gone; a sender learns it
// once the receiver is gone.
namespace quorel {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { detach(); }

  // Fails only when the receiver is gone; the value is then dropped.
  Status send(T value) const {
    {
      std::lock_guard guard(shared_->lock);
      if (!shared_->receiver_alive) return fail("sending on a closed channel");
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return {};
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void attach() {
    std::lock_guard guard(shared_->lock);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard guard(shared_->lock);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

enum class RecvFault { timeout, disconnected };

inline std::string describe(RecvFault fault) {
  return fault == RecvFault::timeout ? "timed out waiting on channel" : "receiving on a closed channel";
}

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!shared_) return;
    std::deque<T> dropped;  // released outside the lock: a value may own a sender of this channel
    std::lock_guard guard(shared_->lock);
    shared_->receiver_alive = false;
    dropped.swap(shared_->queue);
  }

  // Waits without limit; values still queued are delivered before the disconnection is reported.
  tl::expected<T, RecvFault> recv() { return take(std::nullopt); }

  tl::expected<T, RecvFault> recv_until(std::chrono::steady_clock::time_point deadline) { return take(deadline); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  tl::expected<T, RecvFault> take(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock held(shared_->lock);
    auto arrived = [&] { return !shared_->queue.empty() || shared_->senders == 0; };
    if (deadline) {
      if (!shared_->ready.wait_until(held, *deadline, arrived)) return tl::unexpected(RecvFault::timeout);
    } else {
      shared_->ready.wait(held, arrived);
    }
    if (shared_->queue.empty()) return tl::unexpected(RecvFault::disconnected);
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace quorel
