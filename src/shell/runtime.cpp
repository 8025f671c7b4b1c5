#include "shell/runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "log.h"

namespace quorel::shell {

namespace {

// An idle thread ends after this long, so a burst of work leaves no threads behind.
constexpr auto kIdleLimit = std::chrono::seconds(10);

void log_escaped(std::exception_ptr escaped) {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& error) {
    log::error("quorel_lib", "[runtime] task failed: {}", error.what());
  } catch (...) {
    log::error("quorel_lib", "[runtime] task failed with an unknown exception");
  }
}

// Threads are started only when a job finds none idle, up to `limit`; each lives on its own and
// holds the shared state, so the pool never outlives a thread that still touches it.
class Pool {
 public:
  explicit Pool(unsigned limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

  void post(std::function<void()> job) {
    std::lock_guard guard(state_->lock);
    state_->jobs.push_back(std::move(job));
    if (state_->idle > state_->jobs.size() - 1) {
      state_->wake.notify_one();
    } else if (state_->threads < state_->limit) {
      ++state_->threads;
      std::thread([state = state_] { serve(*state); }).detach();
    }
  }

  // Runs what is queued, then waits for every thread to end.
  void join() {
    std::unique_lock held(state_->lock);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->ended.wait(held, [&] { return state_->threads == 0; });
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<std::function<void()>> jobs;
    unsigned limit = 2;
    unsigned threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };

  static void serve(State& state) {
    std::unique_lock held(state.lock);
    for (;;) {
      if (state.jobs.empty()) {
        if (state.stopping) break;
        ++state.idle;
        const bool woken = state.wake.wait_for(held, kIdleLimit, [&] { return !state.jobs.empty() || state.stopping; });
        --state.idle;
        if (!woken) break;
        continue;
      }
      auto job = std::move(state.jobs.front());
      state.jobs.pop_front();
      held.unlock();
      job();
      job = nullptr;  // released outside the lock: it may own anything
      held.lock();
    }
    if (--state.threads == 0) state.ended.notify_all();
  }

  std::shared_ptr<State> state_;
};

}  // namespace

struct Runtime::Pools {
  explicit Pools(unsigned limit) : tasks(limit), blocking(limit) {}
  Pool tasks;
  Pool blocking;
};

Runtime::Runtime(unsigned limit) : pools_(std::make_unique<Pools>(limit == 0 ? 2 : limit)) {}

Runtime::~Runtime() {
  // Tasks first: they may still hand jobs to the blocking pool.
  pools_->tasks.join();
  pools_->blocking.join();
}

void Runtime::spawn(std::function<void()> task) {
  pools_->tasks.post([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      log_escaped(std::current_exception());
    }
  });
}

void Runtime::post_blocking(std::function<void()> job) { pools_->blocking.post(std::move(job)); }

}  // namespace quorel::shell
