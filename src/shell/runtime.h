#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace quorel::shell {

// The asynchronous task runtime: worker threads for short tasks, and a pool for work that blocks or
// waits (file hashing, decoding, HTTP transfers, servers, and the task commands with their waits) that
// grows with the work in hand, so that nothing waiting ever occupies a worker and no blocking job
// queues behind another until the pool's limit.
class Runtime {
 public:
  // `workers`: task threads (0 counts as 2). `blocking_limit`: the most threads the blocking pool, and
  // the pool of waiting tasks, each run at once (0 counts as 2); work beyond it queues. Its threads start only when work finds none idle
  // and end after a while without work.
  Runtime(unsigned workers, unsigned blocking_limit);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker thread. An exception that escapes it is logged, never propagated.
  void spawn(std::function<void()> task);

  // Runs a task that waits (for the network, a timer, the blocking pool or the desktop) on a pool
  // like the blocking one but of its own, so the workers stay free for the tasks behind it and the
  // jobs it waits for never queue behind it. An exception that escapes it is logged, never propagated.
  void spawn_waiting(std::function<void()> task);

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

// Logical processors this process may run on (its CPU affinity, so a `taskset` limit counts); at
// least 1.
unsigned available_processors();

}  // namespace quorel::shell
