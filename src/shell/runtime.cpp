#include "shell/runtime.h"

#include <exception>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "shell/log.h"

namespace quorel::shell {

struct Runtime::Pools {
  Pools(unsigned workers, unsigned blocking) : workers(workers), blocking(blocking) {}
  asio::thread_pool workers;
  asio::thread_pool blocking;
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : pools_(std::make_unique<Pools>(workers == 0 ? 2 : workers, blocking_threads == 0 ? 2 : blocking_threads)) {}

Runtime::~Runtime() {
  pools_->workers.join();
  pools_->blocking.join();
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(pools_->workers, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& error) {
      log::error("quorel_lib", "[runtime] task failed: {}", error.what());
    } catch (...) {
      log::error("quorel_lib", "[runtime] task failed with an unknown exception");
    }
  });
}

void Runtime::post_blocking(std::function<void()> job) { asio::post(pools_->blocking, std::move(job)); }

}  // namespace quorel::shell
