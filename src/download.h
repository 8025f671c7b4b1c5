#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "simple_result.h"
#include "result.h"
#include "shell/app.h"

// Fetching the speech model from the maker's asset host: resumed, retried, verified, joined, and
// reported to the page as "download-progress" events.
namespace quorel::download {

// The sum of the six files' sizes: the denominator of every percentage.
inline constexpr std::uint64_t MODEL_TOTAL_BYTES = 670'478'772;

// Managed state, one per process, shared by the commands and the running download.
struct DownloadController {
  std::atomic<bool> cancelled{false};    // set by a cancel; cleared when a run starts
  std::atomic<bool> in_progress{false};  // a run is active
};

struct DownloadProgress {
  enum class Type { progress, installing, complete };
  Type type = Type::progress;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = MODEL_TOTAL_BYTES;
  std::uint8_t percentage = 0;
};

// {"type", ...}: "progress" with downloaded_bytes, total_bytes, percentage; the others percentage only.
shell::Json download_progress_json(const DownloadProgress& progress);

// "download-progress" to every page; a failure to deliver is ignored.
void emit_download_progress(shell::App& app, const DownloadProgress& progress);

// The whole percent of `total` that `bytes` make, clamped to 0..100 and truncated; 0 of a total of 0.
std::uint8_t progress_percentage(std::uint64_t bytes, std::uint64_t total = MODEL_TOTAL_BYTES);

struct ModelRow {
  std::string remote_name;
  std::string local_name;
  std::string sha256;
  std::uint64_t size = 0;  // a fetch stops here: a host that sends more is refused
};

// The refusal of a build without a model download address.
inline constexpr std::string_view NO_DOWNLOAD_ADDRESS = "This build has no model download address";

// How long "Show folder" waits for the file manager to report.
inline constexpr std::chrono::milliseconds kShowFolderBound{10000};

// What a run fetches and from where; the defaults are the build settings. Tests point it at a local
// server, give their own files, digests and sizes, and replace the clock and the back-off wait.
struct DownloadSettings {
  DownloadSettings();

  std::string base_url;                // the file's address is this, "/", and its remote name
  std::vector<ModelRow> files;         // fetched in this order
  std::string encoder_sha256;          // of the joined encoder
  std::uint64_t total_bytes;           // the rows' sizes summed
  std::chrono::milliseconds progress_interval{100};
  // Waits as long as given, or less once `cancelled` is set.
  std::function<void(std::chrono::milliseconds, const std::atomic<bool>& cancelled)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Whether a run could verify what it fetches: an address and a digest for every file. The refusal
// says which is missing.
Status download_configured(const DownloadSettings& settings);

// The run: fetches, verifies and joins what is missing or damaged in `model_dir`, and only that: an
// encoder in place that verifies is kept, and its parts are not fetched. Refused at once, touching
// nothing, when the settings are not download_configured. A file already in place is only ever
// replaced by a fetched copy that has been verified, so a failed or cancelled run leaves an installed
// model installed. A cancel ends a transfer within about 100 ms, also when the server sends nothing.
// Failures read as sentences with the technical cause in brackets and what to do next.
Status download_model_files(shell::App& app, const std::filesystem::path& model_dir, DownloadController& controller,
                            const DownloadSettings& settings);

// The command: one run at a time ("download already in progress"), into the model directory of
// engine::AppState; a failure is logged and answered as the error text.
SimpleResult download_model(shell::App& app, const DownloadSettings& settings = DownloadSettings());

// Asks a running download to stop at its next check; always succeeds.
SimpleResult cancel_model_download(shell::App& app);

// {"downloaded","available","downloading","configured","folder","missing","total_bytes","folder_error"}:
// `configured` tells whether this build can download the model at all (download_configured); `folder` is
// where its files go; `missing` names the files loading needs that are not there; `total_bytes` is what a
// whole download fetches; `folder_error` why the folder cannot be looked into, or null.
shell::Json model_status(shell::App& app, const DownloadSettings& settings = DownloadSettings());

// Opens the model folder, made when missing, in the user's file manager.
Status show_model_folder(shell::App& app);

DownloadController& download_controller_state(shell::App& app);

}  // namespace quorel::download
