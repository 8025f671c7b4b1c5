#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"
#include "shell/app.h"

struct SherpaOnnxOfflineRecognizer;
namespace quorel::sherpa {
struct Api;
}

// The speech model on disk and the recognizer built from it: the model directory's files and their
// verification, loading the recognizer on the blocking pool, and the engine's status.
namespace quorel::engine {

// ---- Model files -------------------------------------------------------------------------------

// The files loading needs, in the order they are looked for.
inline constexpr std::array<std::string_view, 4> REQUIRED_MODEL_FILES = {"encoder.int8.onnx", "decoder.int8.onnx",
                                                                          "joiner.int8.onnx", "tokens.txt"};

struct ModelFile {
  std::string_view remote_name;  // the last segment of its download address
  std::string_view local_name;   // its name in the model directory
  std::string_view sha256;       // 64 lowercase hexadecimal digits (a build setting)
  std::uint64_t size;            // in bytes (a build setting)
};

// The six downloaded files; the encoder arrives as three parts joined locally.
extern const std::array<ModelFile, 6> MODEL_FILES;

// The encoder's parts, in the order they are joined into "encoder.int8.onnx".
inline constexpr std::array<std::string_view, 3> ENCODER_PARTS = {"encoder.int8.onnx.part1", "encoder.int8.onnx.part2",
                                                                   "encoder.int8.onnx.part3"};

// The folder the model files are downloaded from (a build setting); empty when this build has none.
extern const std::string_view MODEL_BASE_URL;

// The digest of the joined "encoder.int8.onnx" (a build setting), so an installed encoder can be checked.
extern const std::string_view MODEL_ENCODER_SHA256;

// The six files' sizes summed: the whole of the download's progress.
extern const std::uint64_t MODEL_DOWNLOAD_BYTES;

// $LOCALAPPDATA/parakeet-models/parakeet-tdt-0.6b-v3 when LOCALAPPDATA holds an absolute path, else
// the same sub-path under the local data folder ($XDG_DATA_HOME, default ~/.local/share). Never the
// working directory.
Result<std::filesystem::path> model_directory();

// True when each of REQUIRED_MODEL_FILES is a regular file (a link counts by its target). Any error
// of the file system counts as absent.
bool model_files_present(const std::filesystem::path& model_dir);

// The names of REQUIRED_MODEL_FILES that model_files_present finds absent, in table order.
std::vector<std::string> missing_model_files(const std::filesystem::path& model_dir);

// Why the files in `model_dir` cannot be reached although it exists: the system's text when it may not
// be opened, "not a folder" when it is something else. Nothing when it is a folder that can be opened,
// or does not exist yet.
std::optional<std::string> model_folder_error(const std::filesystem::path& model_dir);

// Hashes the file in 64 KiB blocks and compares the lowercase hex digest with `expected` byte for
// byte: "expected {}, got {}" on a mismatch, the system's error text when it cannot be read.
Status checksum_task(const std::filesystem::path& path, const std::string& expected);

// A bound on every wait for the blocking pool. A real load takes seconds and hashing the largest
// file about one; a job still running at the bound is left to finish and drop its result.
inline constexpr auto kJobLimit = std::chrono::minutes(10);

// The job's result, or, prefixed by `failed`, why there is none: it outlived kJobLimit or threw.
template <class T>
Result<T> await_job(std::future<Result<T>>& job, const std::string& failed) {
  if (job.wait_for(kJobLimit) != std::future_status::ready) {
    return fail(failed + "did not finish within " + std::to_string(std::chrono::seconds(kJobLimit).count()) + " seconds");
  }
  try {
    return job.get();
  } catch (const std::exception& error) {
    return fail(failed + error.what());
  } catch (...) {
    return fail(failed + "an unknown exception");
  }
}

// checksum_task on the runtime's blocking pool, awaited.
Status verify_checksum(shell::Runtime& runtime, std::filesystem::path path, std::string expected);

// Joins ENCODER_PARTS through "encoder.int8.onnx.assembling", flushed to storage and renamed onto
// "encoder.int8.onnx". On failure nothing is deleted and the destination is untouched. Runs on the
// blocking pool, awaited.
Status assemble_encoder(shell::Runtime& runtime, const std::filesystem::path& model_dir);

// Deletes the three parts; every failure, a missing file included, is ignored.
void remove_encoder_parts(const std::filesystem::path& model_dir);

// ---- Recognizer and engine state ---------------------------------------------------------------

// One loaded offline recognizer, released with the library's own call when the last holder (the
// state or a running decode) lets go.
class Recognizer {
 public:
  Recognizer(const sherpa::Api& api, const SherpaOnnxOfflineRecognizer* handle) : api_(api), handle_(handle) {}
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // The calls of the library that made it.
  const sherpa::Api& api() const { return api_; }
  const SherpaOnnxOfflineRecognizer* handle() const { return handle_; }

 private:
  const sherpa::Api& api_;
  const SherpaOnnxOfflineRecognizer* handle_;
};

// Managed state: where the model is and what has been loaded from it.
struct AppState {
  explicit AppState(std::filesystem::path dir) : model_dir(std::move(dir)) {}

  const std::filesystem::path model_dir;

  std::mutex recognizer_lock;
  std::shared_ptr<Recognizer> recognizer;

  std::mutex load_error_lock;
  std::optional<std::string> load_error;  // of the last failed load; cleared when a load starts

  std::atomic<bool> loading{false};  // a load is between its guard and its outcome
};

struct EngineStatus {
  bool available = true;
  bool running = false;
  bool loading = false;
  std::optional<std::string> load_error;
};

// Three separate reads (recognizer, loading, load error), not one snapshot.
EngineStatus read_engine_status(shell::App& app);

// {"available","running","loading","loadError"}, a missing error as null.
shell::Json engine_status_json(const EngineStatus& status);
std::string serialize_engine_status(const EngineStatus& status);

// "engine-status-changed" to every window.
void emit_engine_status(shell::App& app, const EngineStatus& status);

// The logical processor count capped at 4; 2 when the system reports none.
std::int32_t recognizer_thread_count(unsigned logical_processors);

// Blocking: checks the four model files in `model_dir` against what the library would end the
// process on, loads the recognition library if it is not yet, then creates a recognizer that decodes
// with `threads` threads.
Result<std::shared_ptr<Recognizer>> create_recognizer(const std::filesystem::path& model_dir, std::int32_t threads);

// Builds the recognizer from the model directory on the blocking pool and keeps it, with an
// "engine-status-changed" before and after. A missing file or a load already running refuses at once
// without events. Files the library would end the process on are refused before it sees them; a
// refusal or failure keeps an earlier recognizer and is kept as the load error.
Status load_model(shell::App& app);

}  // namespace quorel::engine
