// Throughput of the capture path for the longest recording (390 s of 48 kHz stereo), measured
// against a plain copy of the same bytes, and the time stop_capture takes from the stop to the
// answer's bytes for a 60-second recording.
//   quorel_audio_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "audio.h"

namespace quorel {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kFrames = std::size_t{kRate} * MAX_CAPTURE_SECS;
constexpr std::size_t kBlockFrames = 480;  // 10 ms, the size a capture thread typically delivers

// A 440 Hz tone, as interleaved samples of the given width.
template <class T>
std::vector<std::uint8_t> tone(double scale) {
  std::vector<std::uint8_t> bytes(kFrames * kChannels * sizeof(T));
  for (std::size_t frame = 0; frame < kFrames; ++frame) {
    const T value = static_cast<T>(scale * std::sin(2 * M_PI * 440.0 * static_cast<double>(frame) / kRate));
    for (std::size_t c = 0; c < kChannels; ++c) std::memcpy(&bytes[(frame * kChannels + c) * sizeof(T)], &value, sizeof(T));
  }
  return bytes;
}

void reset_recording(CaptureBuffer& buffer, std::uint32_t rate) {
  buffer.samples.clear();
  buffer.sample_rate = rate;
  buffer.recording = true;
  buffer.cap_reached = false;
  buffer.rebuild_requested = false;
}

// The limit: copying the bytes of every block once.
void BM_CopyBlocks(benchmark::State& state) {
  const auto input = tone<std::int16_t>(32767.0);
  std::vector<std::uint8_t> output(input.size());
  const std::size_t block_bytes = kBlockFrames * kChannels * sizeof(std::int16_t);
  for (auto _ : state) {
    for (std::size_t at = 0; at < input.size(); at += block_bytes) {
      std::memcpy(output.data() + at, input.data() + at, std::min(block_bytes, input.size() - at));
    }
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * kChannels));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_CopyBlocks)->Unit(benchmark::kMillisecond);

// Conversion and downmix as the data callback does it, block by block, into the shared buffer.
template <class T>
void BM_ConvertBlocks(benchmark::State& state, platform::SampleType type, double scale) {
  const auto input = tone<T>(scale);
  const platform::SampleFormat format{type, false, "bench"};
  const std::size_t block_bytes = kBlockFrames * kChannels * sizeof(T);
  CaptureBuffer buffer;
  buffer.samples.reserve(kFrames + kBlockFrames);
  // Past the cap a block is refused, so the cap is lifted to measure every block.
  for (auto _ : state) {
    reset_recording(buffer, kRate * 2);
    for (std::size_t at = 0; at < input.size(); at += block_bytes) {
      on_input_block(buffer, format, kChannels, {input.data() + at, std::min(block_bytes, input.size() - at)});
    }
    benchmark::DoNotOptimize(buffer.samples.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * kChannels));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
void BM_ConvertS16Stereo(benchmark::State& state) { BM_ConvertBlocks<std::int16_t>(state, platform::SampleType::s16, 32767.0); }
void BM_ConvertF32Stereo(benchmark::State& state) { BM_ConvertBlocks<float>(state, platform::SampleType::f32, 1.0); }
BENCHMARK(BM_ConvertS16Stereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertF32Stereo)->Unit(benchmark::kMillisecond);

void BM_Resample48k(benchmark::State& state) {
  std::vector<float> mono(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) mono[i] = static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / kRate));
  for (auto _ : state) {
    auto out = resample_to_16k(mono, kRate);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_Resample48k)->Unit(benchmark::kMillisecond);

// From stop_capture's call to the bytes of its answer, for a 60-second recording at 48 kHz.
void BM_StopToBytes60s(benchmark::State& state) {
  auto [commands, receiver] = make_channel<AudioCommand>();
  AudioCapture capture(std::move(commands), std::make_shared<CaptureBuffer>(), nullptr);
  const std::size_t count = std::size_t{kRate} * 60;
  for (auto _ : state) {
    state.PauseTiming();
    reset_recording(*capture.shared, kRate);
    capture.shared->samples.assign(count, 0.25f);
    state.ResumeTiming();
    auto bytes = to_le_bytes(capture_stop(capture));
    benchmark::DoNotOptimize(bytes.data());
    state.PauseTiming();
    (void)receiver.recv_until(std::chrono::steady_clock::now());  // the Stop that no thread serves here
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StopToBytes60s)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel

BENCHMARK_MAIN();
