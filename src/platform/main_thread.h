#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// How the platform backends reach the GTK main thread from another thread: post a closure, then wait
// for its answer with a bound. The main thread itself never waits here.
namespace quorel::platform {

using Clock = std::chrono::steady_clock;

// Puts a closure on the main thread's queue; it runs after whatever the main thread is doing now.
using PostToMain = std::function<void(std::function<void()>)>;

// One answer delivered from any thread, read by one waiting thread. Late answers, after the reader
// gave up, are dropped with the last owner.
template <class T>
class Reply {
 public:
  void deliver(T value) {
    {
      std::lock_guard held(lock_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    ready_.notify_all();
  }

  std::optional<T> wait_until(Clock::time_point deadline) {
    std::unique_lock held(lock_);
    ready_.wait_until(held, deadline, [&] { return value_.has_value(); });
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

// How much longer work the main thread has already taken up gets to answer after the deadline.
inline constexpr Clock::duration kMainThreadGrace = std::chrono::seconds(5);

// Runs `work` on the main thread and answers its result, or none when the main thread did not take
// the work up before `deadline`: such work is then never run, so a late write or keystroke cannot
// happen behind the caller's back. Work already running is short (X round trips) and gets `grace`
// longer to finish.
template <class T>
std::optional<T> call_on_main(const PostToMain& post, std::function<T()> work, Clock::time_point deadline,
                              Clock::duration grace = kMainThreadGrace) {
  struct Call {
    std::mutex lock;
    bool started = false;
    bool abandoned = false;
    Reply<T> reply;
  };
  auto call = std::make_shared<Call>();
  post([call, work = std::move(work)] {
    {
      std::lock_guard held(call->lock);
      if (call->abandoned) return;
      call->started = true;
    }
    call->reply.deliver(work());
  });
  if (auto answer = call->reply.wait_until(deadline)) return answer;
  {
    std::lock_guard held(call->lock);
    if (!call->started) {
      call->abandoned = true;
      return std::nullopt;
    }
  }
  return call->reply.wait_until(Clock::now() + grace);
}

}  // namespace quorel::platform
