// How long a short task waits to start while other tasks wait: the start of a transcription or a
// paste behind a sign-in, a download and an enhancer request.
//
// `WaitingTasks`: three tasks wait as the program's task commands do, each on a thread of the task
// pool, all through the measurement. `FullPool`: a pool of two whose both threads sleep one second,
// as every wait did when tasks shared a fixed set of threads; one iteration, for comparison.

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>

#include "shell/runtime.h"

namespace {

using namespace std::chrono_literals;
using quorel::shell::Runtime;

void measure(benchmark::State& state, Runtime& runtime) {
  for (auto _ : state) {
    std::promise<void> ran;
    runtime.spawn([&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
}

void WaitingTasks(benchmark::State& state) {
  Runtime runtime(32);
  std::promise<void> release;
  const auto held = release.get_future().share();
  for (int i = 0; i < 3; ++i) runtime.spawn([held] { held.wait_for(60s); });
  std::this_thread::sleep_for(50ms);  // all three are waiting
  measure(state, runtime);
  release.set_value();
}

void FullPool(benchmark::State& state) {
  Runtime runtime(2);
  runtime.spawn([] { std::this_thread::sleep_for(1s); });
  runtime.spawn([] { std::this_thread::sleep_for(1s); });
  std::this_thread::sleep_for(50ms);
  measure(state, runtime);
}

}  // namespace

BENCHMARK(WaitingTasks)->Unit(benchmark::kMicrosecond);
BENCHMARK(FullPool)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
