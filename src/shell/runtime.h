#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace quorel::shell {

// The asynchronous task runtime: worker threads for tasks, and a separate pool for blocking work
// (file hashing, decoding, servers) so that it never starves the workers.
class Runtime {
 public:
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker thread. An exception that escapes it is logged, never propagated.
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
