// Verifying a downloaded model file: engine::checksum_task against `openssl dgst -sha256` on the same
// file, side by side in one run. The goal is at least 90 % of OpenSSL's own throughput.
//
// The file (QUOREL_BENCH_VERIFY_MB megabytes, 400 by default) is written once into the temporary folder
// and read warm by both, so the comparison is of hashing, not of the disk.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine.h"

namespace {

namespace fs = std::filesystem;

struct BenchFile {
  BenchFile() {
    const char* megabytes = std::getenv("QUOREL_BENCH_VERIFY_MB");
    size = static_cast<std::size_t>(megabytes ? std::atol(megabytes) : 400) << 20;
    path = fs::temp_directory_path() / ("quorel-verify-bench-" + std::to_string(::getpid()));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t written = 0; written < size; written += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ~BenchFile() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  fs::path path;
  std::size_t size = 0;
};

BenchFile& bench_file() {
  static BenchFile file;
  return file;
}

void BM_ChecksumTask(benchmark::State& state) {
  BenchFile& file = bench_file();
  for (auto _ : state) {
    // A digest that cannot match: the whole file is hashed and the mismatch text built.
    auto verified = quorel::engine::checksum_task(file.path, std::string(64, '0'));
    benchmark::DoNotOptimize(verified);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
}

void BM_OpensslDgst(benchmark::State& state) {
  BenchFile& file = bench_file();
  const std::string command = "openssl dgst -sha256 '" + file.path.string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("openssl dgst failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
}

BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChecksumTask)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
