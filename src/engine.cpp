#include "engine.h"

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include "eula.h"
#include "log.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "platform/processors.h"
#include "sherpa/c_api.h"
#include "sherpa/library.h"
#include "sherpa/model_check.h"

namespace quorel::engine {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorel_lib::engine";
constexpr const char* kModelSubPath = "parakeet-models/parakeet-tdt-0.6b-v3";
constexpr const char* kAssembling = "encoder.int8.onnx.assembling";
constexpr const char* kEncoder = "encoder.int8.onnx";
constexpr std::size_t kHashBlock = 65536;
constexpr std::size_t kJoinBlock = 1 << 20;
constexpr std::int32_t kSampleRate = 16000;
constexpr std::int32_t kFeatureDim = 80;
// Session options the library reads from a file named in the provider ("cpu:<path>"), one
// "key=value" a line. ONNX Runtime's CPU arena keeps the largest buffers a decode ever needed until
// the recognizer is released: with the real-size stand-in, a recording at the capture cap left 250
// MiB more for the rest of the session. Without it, a decode's buffers are the heap's, given back
// after each decode (bench/README.md).
constexpr std::string_view kSessionOptions = "EnableCpuMemArena=0\n";

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string system_error(int code) { return std::strerror(code); }

Status join_parts(const fs::path& model_dir) {
  const fs::path assembling = model_dir / kAssembling;
  platform::UniqueFd out = platform::open_for_writing(assembling, platform::WriteMode::replace);
  if (!out.ok()) return fail("create encoder: " + system_error(errno));
  // Streamed in blocks rather than read whole: the parts are hundreds of megabytes each.
  std::vector<std::uint8_t> block(kJoinBlock);
  for (std::string_view part : ENCODER_PARTS) {
    const std::string name(part);
    platform::UniqueFd in = platform::open_for_reading(model_dir / name);
    if (!in.ok()) return fail("read " + name + ": " + system_error(errno));
    for (;;) {
      const long got = platform::read_some(in.get(), block.data(), block.size());
      if (got < 0) return fail("read " + name + ": " + system_error(errno));
      if (got == 0) break;
      if (!platform::write_all(out.get(), block.data(), static_cast<std::size_t>(got))) return fail("write encoder: " + system_error(errno));
    }
  }
  if (!platform::sync_file(out.get())) return fail(system_error(errno));
  if (const int closed = out.close(); closed != 0) return fail("write encoder: " + system_error(closed));
  if (!platform::rename_file(assembling, model_dir / kEncoder)) return fail("rename encoder: " + system_error(errno));
  return {};
}

}  // namespace

// Everything the library would end the process on is refused first; an exception from the library
// is caught here, where it is called.
Result<std::shared_ptr<Recognizer>> create_recognizer(const fs::path& model_dir, std::int32_t threads) {
  const sherpa::TransducerFiles files{model_dir / "encoder.int8.onnx", model_dir / "decoder.int8.onnx",
                                      model_dir / "joiner.int8.onnx", model_dir / "tokens.txt"};
  if (auto checked = sherpa::check_transducer_model(files, kFeatureDim); !checked) {
    return fail("model files rejected: " + checked.error());
  }
  auto api = sherpa::api();
  if (!api) return fail(api.error());
  // Linux paths are bytes; they go to the library unchanged.
  const std::string encoder = files.encoder.string();
  const std::string decoder = files.decoder.string();
  const std::string joiner = files.joiner.string();
  const std::string tokens = files.tokens.string();

  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = kSampleRate;
  config.feat_config.feature_dim = kFeatureDim;
  config.model_config.transducer.encoder = encoder.c_str();
  config.model_config.transducer.decoder = decoder.c_str();
  config.model_config.transducer.joiner = joiner.c_str();
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = threads;
  // The library ends the process when it cannot read the file, so it is made here, right before.
  auto options = platform::memory_file("quorel-session-options", kSessionOptions);
  if (!options) return fail("model load task failed: " + options.error());
  const std::string provider = "cpu:" + options->path.string();
  config.model_config.provider = provider.c_str();
  config.model_config.debug = 0;

  const SherpaOnnxOfflineRecognizer* handle = nullptr;
  // The library reads each file whole and copies it into its sessions: without this the heap would
  // keep about twice the model's size after the load and peak near three times it.
  const platform::LargeLoadHeap heap;
  try {
    handle = (*api)->create_offline_recognizer(&config);
  } catch (const std::exception& error) {
    return fail(std::string("model load task failed: ") + error.what());
  } catch (...) {
    return fail("model load task failed: the recognition library threw an unknown exception");
  }
  if (handle == nullptr) return fail("OfflineRecognizer::create returned None");
  return std::make_shared<Recognizer>(**api, handle);
}

Recognizer::~Recognizer() {
  if (handle_ == nullptr) return;
  try {
    api_.destroy_offline_recognizer(handle_);
  } catch (...) {
    log::error(kTarget, "[engine] releasing the recognizer failed");
  }
}

Result<fs::path> model_directory() {
  const char* local = std::getenv("LOCALAPPDATA");
  // An empty or relative value would put the model below whatever folder the program was started in.
  if (local != nullptr && fs::path(local).is_absolute()) return fs::path(local) / kModelSubPath;
  auto data = platform::local_data_folder();
  if (!data) return fail(data.error());
  return *data / kModelSubPath;
}

bool model_files_present(const fs::path& model_dir) { return missing_model_files(model_dir).empty(); }

std::vector<std::string> missing_model_files(const fs::path& model_dir) {
  std::vector<std::string> missing;
  for (std::string_view name : REQUIRED_MODEL_FILES) {
    std::error_code error;
    if (!fs::is_regular_file(fs::status(model_dir / name, error)) || error) missing.emplace_back(name);
  }
  return missing;
}

std::optional<std::string> model_folder_error(const fs::path& model_dir) {
  std::error_code error;
  const fs::file_status found = fs::status(model_dir, error);
  if (!fs::exists(found)) return std::nullopt;
  if (!fs::is_directory(found)) return "not a folder";
  // Listing and opening the files need both.
  if (!platform::folder_readable(model_dir)) return system_error(errno);
  return std::nullopt;
}

Status checksum_task(const fs::path& path, const std::string& expected) {
  // A FIFO or a device in the model folder must not hold the hash forever.
  auto file = platform::open_regular_for_reading(path, std::numeric_limits<std::uint64_t>::max());
  if (!file) return fail(file.error());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
  std::vector<std::uint8_t> block(kHashBlock);
  for (;;) {
    const long got = platform::read_some(file->get(), block.data(), block.size());
    if (got < 0) return fail(system_error(errno));
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  const std::string actual = to_hex(digest);
  if (actual != expected) return fail("expected " + expected + ", got " + actual);
  return {};
}

Status verify_checksum(shell::Runtime& runtime, fs::path path, std::string expected) {
  auto job = runtime.spawn_blocking([path = std::move(path), expected = std::move(expected)]() -> Result<bool> {
    if (auto checked = checksum_task(path, expected); !checked) return fail(checked.error());
    return true;
  });
  auto outcome = await_job(job, "checksum task failed: ");
  if (!outcome) return fail(outcome.error());
  return {};
}

Status assemble_encoder(shell::Runtime& runtime, const fs::path& model_dir) {
  auto job = runtime.spawn_blocking([model_dir]() -> Result<bool> {
    if (auto joined = join_parts(model_dir); !joined) return fail(joined.error());
    return true;
  });
  auto outcome = await_job(job, "encoder join task failed: ");
  if (!outcome) return fail(outcome.error());
  return {};
}

void remove_encoder_parts(const fs::path& model_dir) {
  for (std::string_view part : ENCODER_PARTS) {
    std::error_code ignored;
    fs::remove(model_dir / part, ignored);
  }
}

EngineStatus read_engine_status(shell::App& app) {
  AppState& state = app.state<AppState>();
  EngineStatus status;
  {
    std::lock_guard guard(state.recognizer_lock);
    status.running = state.recognizer != nullptr;
  }
  status.loading = state.loading.load();
  {
    std::lock_guard guard(state.load_error_lock);
    status.load_error = state.load_error;
  }
  return status;
}

shell::Json engine_status_json(const EngineStatus& status) {
  shell::Json out;
  out["available"] = status.available;
  out["running"] = status.running;
  out["loading"] = status.loading;
  out["loadError"] = status.load_error ? shell::Json(*status.load_error) : shell::Json(nullptr);
  return out;
}

std::string serialize_engine_status(const EngineStatus& status) {
  return shell::dump_json(engine_status_json(status));
}

void emit_engine_status(shell::App& app, const EngineStatus& status) {
  app.emit("engine-status-changed", engine_status_json(status));
}

std::int32_t recognizer_thread_count(unsigned logical_processors) {
  if (logical_processors == 0) return 2;
  return static_cast<std::int32_t>(std::min(logical_processors, 4u));
}

Status load_model(shell::App& app) {
  AppState& state = app.state<AppState>();
  for (std::string_view name : REQUIRED_MODEL_FILES) {
    const fs::path path = state.model_dir / name;
    std::error_code error;
    const fs::file_status found = fs::symlink_status(path, error);
    if (error || !fs::exists(found)) return fail("missing model file: " + path.string());
  }
  bool idle = false;
  if (!state.loading.compare_exchange_strong(idle, true)) return fail("model load already in progress");
  {
    std::lock_guard guard(state.load_error_lock);
    state.load_error.reset();
  }
  emit_engine_status(app, read_engine_status(app));

  const std::int32_t threads = recognizer_thread_count(platform::available_processors());
  auto job = app.runtime().spawn_blocking([dir = state.model_dir, threads]() { return create_recognizer(dir, threads); });
  Result<std::shared_ptr<Recognizer>> outcome = await_job(job, "model load task failed: ");

  state.loading.store(false);
  if (outcome) {
    std::shared_ptr<Recognizer> replaced;
    {
      std::lock_guard guard(state.recognizer_lock);
      replaced = std::exchange(state.recognizer, std::move(*outcome));
    }
    // The earlier recognizer is released outside the lock, once no decode holds it.
    replaced.reset();
    remove_encoder_parts(state.model_dir);
  } else {
    log::error(kTarget, "[engine] model load failed: {}", outcome.error());
    std::lock_guard guard(state.load_error_lock);
    state.load_error = outcome.error();
  }
  emit_engine_status(app, read_engine_status(app));
  if (!outcome) return fail(outcome.error());
  return {};
}

}  // namespace quorel::engine
