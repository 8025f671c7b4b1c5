// The recognizer's load and memory beside the library's own, taking turns in one run.
//
//     quorel_recognizer_turns MODEL_DIR [ROUNDS]
//
// Each round starts one process per way, in alternating order, and each process loads the model in
// MODEL_DIR (bench/make_large_model.py) once, then decodes 120 s and then 390 s (the capture cap) of
// audio at four threads, reading its resident size after each step and again after a few idle
// seconds, and counting the words each decode found. A process of its own per load, so each peak is
// that load's alone.
//
// - "library": the C API called bare, as any caller of the library would: the default configuration
//   with the CPU provider, one decode call per recording, nothing else.
// - "program": the program's own create_recognizer and decode_samples, each on a thread of its own.
//
// Every run is printed, then the medians; the floors are the library's figures of the same run and
// the model files' size.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio.h"
#include "engine.h"
#include "platform/memory.h"
#include "sherpa/c_api.h"
#include "sherpa/library.h"
#include "tiny_model.h"
#include "transcribe.h"
#include "resident.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kThreads = 4;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kModelFiles[] = {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"};
constexpr const char* kWays[] = {"library", "program"};
// What each process prints, in this order.
constexpr const char* kFigures[] = {"load_s",       "load_user_s", "load_sys_s",   "load_faults_k", "peak_MiB",
                                    "loaded_MiB",   "dec120_s",    "words120",     "after120_MiB",  "dec390_s",
                                    "words390",     "after390_MiB", "idle3s_MiB"};

double seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; }

double since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

// The library's own way: its default configuration and one decode call, nothing around them.
struct LibraryRecognizer {
  const quorel::sherpa::Api* api = nullptr;
  const SherpaOnnxOfflineRecognizer* handle = nullptr;
};

LibraryRecognizer library_load(const fs::path& dir) {
  auto api = quorel::sherpa::api();
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().c_str());
    std::exit(1);
  }
  const std::string encoder = (dir / "encoder.int8.onnx").string();
  const std::string decoder = (dir / "decoder.int8.onnx").string();
  const std::string joiner = (dir / "joiner.int8.onnx").string();
  const std::string tokens = (dir / "tokens.txt").string();
  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = 16000;
  config.feat_config.feature_dim = 80;
  config.model_config.transducer.encoder = encoder.c_str();
  config.model_config.transducer.decoder = decoder.c_str();
  config.model_config.transducer.joiner = joiner.c_str();
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = kThreads;
  config.model_config.provider = "cpu";
  return {*api, (*api)->create_offline_recognizer(&config)};
}

// The words of a decoded text. The decode's cost grows with them (each word runs the model's decoder
// and joiner once more), so two decodes compare only when they found as many.
double words(std::string_view text) {
  double count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != ' ' && (at == 0 || text[at - 1] == ' ')) ++count;
  }
  return count;
}

std::string library_decode(const LibraryRecognizer& recognizer, const std::vector<float>& samples) {
  const quorel::sherpa::Api& api = *recognizer.api;
  const SherpaOnnxOfflineStream* stream = api.create_offline_stream(recognizer.handle);
  api.accept_waveform_offline(stream, 16000, samples.data(), static_cast<std::int32_t>(samples.size()));
  api.decode_offline_stream(recognizer.handle, stream);
  const char* json = api.get_offline_stream_result_as_json(stream);
  std::string text = quorel::recognized_text(json).value_or("");
  api.destroy_offline_stream_result_json(json);
  api.destroy_offline_stream(stream);
  return text;
}

// One load and its decodes in this process; prints the figures on one line.
int run_one(const std::string& way, const fs::path& dir) {
  std::map<std::string, double> figure;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto started = Clock::now();
  LibraryRecognizer bare;
  std::shared_ptr<quorel::engine::Recognizer> ours;
  if (way == "library") {
    bare = library_load(dir);
    if (bare.handle == nullptr) return std::fprintf(stderr, "the library refused the model\n"), 1;
  } else {
    // On a thread of its own, as the program loads on its blocking pool.
    quorel::Result<std::shared_ptr<quorel::engine::Recognizer>> loaded = quorel::fail("not loaded");
    std::thread([&] { loaded = quorel::engine::create_recognizer(dir, kThreads); }).join();
    if (!loaded) return std::fprintf(stderr, "%s\n", loaded.error().c_str()), 1;
    ours = *loaded;
  }
  figure["load_s"] = since(started);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  figure["load_user_s"] = seconds(after.ru_utime) - seconds(before.ru_utime);
  figure["load_sys_s"] = seconds(after.ru_stime) - seconds(before.ru_stime);
  figure["load_faults_k"] = static_cast<double>(after.ru_minflt - before.ru_minflt) / 1000.0;
  figure["peak_MiB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
  figure["loaded_MiB"] = resident_mib();

  for (const std::uint32_t length : {120u, quorel::MAX_CAPTURE_SECS}) {
    std::vector<float> audio = quorel::testing::tone(quorel::testing::kLowTone, length);
    const auto decoding = Clock::now();
    std::string text;
    if (way == "library") {
      text = library_decode(bare, audio);
    } else {
      // On a thread of its own too, as the program decodes on its blocking pool: that thread's heap
      // is not the main thread's.
      quorel::Result<std::string> decoded = quorel::fail("not decoded");
      std::thread([&] { decoded = quorel::decode_samples(ours, std::move(audio)); }).join();
      if (!decoded) return std::fprintf(stderr, "%s\n", decoded.error().c_str()), 1;
      text = *decoded;
    }
    const std::string name = std::to_string(length == 120 ? 120 : 390);
    figure["dec" + name + "_s"] = since(decoding);
    figure["words" + name] = words(text);
    // The recording's own samples are gone by then in the program too, and its heap given back after
    // the answer.
    audio = {};
    audio.shrink_to_fit();
    if (way != "library") quorel::platform::release_free_memory();
    figure["after" + name + "_MiB"] = resident_mib();
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  figure["idle3s_MiB"] = resident_mib();
  for (const char* name : kFigures) std::printf("%s=%.3f ", name, figure[name]);
  std::printf("\n");
  std::fflush(stdout);
  // The library's recognizer is left to the process's end, as the program leaves its own.
  std::_Exit(0);
}

// Runs `way` in a child process of this program and reads its line back.
std::map<std::string, double> run_child(const char* self, const std::string& way, const fs::path& dir) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::execl(self, self, "--one", way.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(pipe_fds[1]);
  std::string line;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::map<std::string, double> figures;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", way.c_str());
    return figures;
  }
  // The figures are the last line; the program's log may come before it.
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line = line.substr(line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1) + " ";
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t equals = line.find('=', at);
    const std::size_t space = line.find(' ', equals);
    if (equals == std::string::npos || space == std::string::npos) break;
    figures[line.substr(at, equals - at)] = std::strtod(line.substr(equals + 1, space - equals - 1).c_str(), nullptr);
    at = space + 1;
  }
  return figures;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") return run_one(argv[2], argv[3]);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s MODEL_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 4;
  double model_bytes = 0;
  for (const char* name : kModelFiles) model_bytes += static_cast<double>(fs::file_size(dir / name));
  const double model = model_bytes / kMiB;
  std::printf("model files: %.1f MiB; 1.2x = %.1f MiB, 1.15x = %.1f MiB\n", model, 1.2 * model, 1.15 * model);

  std::map<std::string, std::map<std::string, std::vector<double>>> all;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> order(std::begin(kWays), std::end(kWays));
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (const std::string& way : order) {
      const auto figures = run_child(argv[0], way, dir);
      std::printf("round %d %-8s", round + 1, way.c_str());
      for (const char* name : kFigures) {
        const auto found = figures.find(name);
        if (found == figures.end()) continue;
        all[way][name].push_back(found->second);
        std::printf(" %s=%.2f", name, found->second);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::printf("\nmedians (the resident sizes also as multiples of the model files)\n");
  for (const std::string way : kWays) {
    std::printf("%-8s", way.c_str());
    for (const char* name : kFigures) {
      const double value = median(all[way][name]);
      std::printf(" %s=%.2f", name, value);
      if (std::string(name).ends_with("MiB")) std::printf("(%.2fx)", value / model);
    }
    std::printf("\n");
  }
  return 0;
}
