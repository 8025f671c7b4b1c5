#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace quorel::shell {

// The asynchronous task runtime: one pool for tasks (the page's task commands and the background
// tasks, with their waits for the network, the browser, timers and the desktop) and one for work that
// blocks (file hashing, decoding, HTTP transfers, servers). Each grows with the work in hand: a thread
// starts only when work finds none idle and ends after a while without work, so a task that waits
// holds a thread of its own and never keeps another from starting, and nothing idles in between.
// Tasks wait for blocking jobs, so the two never share threads: a job could otherwise queue behind
// the very tasks that wait for it.
class Runtime {
 public:
  // `limit`: the most threads each pool runs at once (0 counts as 2); work beyond it queues until one
  // of them is free.
  explicit Runtime(unsigned limit);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the task pool. An exception that escapes it is logged, never propagated.
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool; its result (or exception) arrives through the future.
  template <class F>
  auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    auto job = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(work));
    auto result = job->get_future();
    post_blocking([job] { (*job)(); });
    return result;
  }

 private:
  void post_blocking(std::function<void()> job);

  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace quorel::shell
