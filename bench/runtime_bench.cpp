// How long a short task waits to start on a two-worker runtime while other tasks wait: the start of a
// transcription or a paste behind a sign-in, a download and an enhancer request.
//
// `WaitingTasks`: three tasks wait as the program's task commands do, on the blocking pool, all
// through the measurement. `SleepingWorkers`: two tasks sleep one second on the workers, as every wait
// did before; one iteration, for comparison.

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
  Runtime runtime(2, 32);
  std::promise<void> release;
  const auto held = release.get_future().share();
  for (int i = 0; i < 3; ++i) runtime.spawn_waiting([held] { held.wait_for(60s); });
  std::this_thread::sleep_for(50ms);  // all three are waiting
  measure(state, runtime);
  release.set_value();
}

void SleepingWorkers(benchmark::State& state) {
  Runtime runtime(2, 32);
  runtime.spawn([] { std::this_thread::sleep_for(1s); });
  runtime.spawn([] { std::this_thread::sleep_for(1s); });
  std::this_thread::sleep_for(50ms);
  measure(state, runtime);
}

}  // namespace

BENCHMARK(WaitingTasks)->Unit(benchmark::kMicrosecond);
BENCHMARK(SleepingWorkers)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
