#include "download.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "http.h"
#include "log.h"
#include "platform/file.h"
#include "platform/launcher.h"

namespace quorel::download {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorel_lib::engine";
constexpr const char* kCancelled = "download cancelled";
constexpr std::string_view kEncoder = "encoder.int8.onnx";
constexpr std::uint32_t kAttempts = 4;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string system_error(int code) { return std::strerror(code); }

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool is_regular(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The first number of "bytes A-B/N" and the whole length N of "bytes */N"; nullopt when absent.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::uint64_t> range_start(const std::string& content_range) {
  if (!content_range.starts_with("bytes ")) return std::nullopt;
  return leading_number(std::string_view(content_range).substr(6));
}

std::optional<std::uint64_t> unsatisfied_length(const std::string& content_range) {
  if (!content_range.starts_with("bytes */")) return std::nullopt;
  return leading_number(std::string_view(content_range).substr(8));
}

struct Run {
  shell::App& app;
  DownloadController& controller;
  const DownloadSettings& settings;
  HttpClient& client;
  std::uint64_t total = 0;

  void emit_progress(std::uint64_t bytes) {
    emit_download_progress(app, {DownloadProgress::Type::progress, bytes, settings.total_bytes,
                                 progress_percentage(bytes, settings.total_bytes)});
  }

  // Where an attempt failed decides the sentence the user reads; the text is the technical cause.
  enum class Where { network, server, oversized, disk, cancelled };
  struct AttemptFailure {
    std::string text;
    Where where = Where::network;
  };

  tl::expected<std::uint64_t, AttemptFailure> attempt(const std::string& url, const ModelRow& row, const fs::path& temporary) {
    // A temporary file longer than the row can only be wrong: it is started afresh.
    if (size_or_zero(temporary) > row.size) remove_quietly(temporary);
    const std::uint64_t resume_from = size_or_zero(temporary);
    HttpRequest request;
    request.url = url;
    if (resume_from > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(resume_from) + "-", false});

    std::optional<platform::UniqueFd> file;
    std::uint64_t count = 0;
    std::optional<AttemptFailure> failure;
    bool already_whole = false;
    std::optional<std::chrono::steady_clock::time_point> last_event;
    const auto oversized = [&] {
      remove_quietly(temporary);
      failure = AttemptFailure{"more than " + std::to_string(row.size) + " bytes", Where::oversized};
      return false;
    };

    auto on_head = [&](const HttpResponseHead& head) -> bool {
      if (head.status == 206) {
        const std::string content_range = head.headers.get("Content-Range").value_or("");
        // Appending a piece that starts elsewhere would corrupt the file for good.
        if (range_start(content_range) != resume_from) {
          remove_quietly(temporary);
          failure = AttemptFailure{"unexpected Content-Range: " + content_range, Where::server};
          return false;
        }
        file.emplace(platform::open_for_writing(temporary, platform::WriteMode::append));
        count = resume_from;
      } else if (head.status == 416 && resume_from > 0 &&
                 unsatisfied_length(head.headers.get("Content-Range").value_or("")) == resume_from) {
        // The temporary file already holds the whole file: an earlier run ended before renaming it.
        already_whole = true;
        count = resume_from;
        return false;
      } else if (head.status >= 200 && head.status <= 299) {
        file.emplace(platform::open_for_writing(temporary, platform::WriteMode::replace));
        count = 0;
      } else {
        failure = AttemptFailure{status_text(head.status), Where::server};
        return false;
      }
      // A length announced beyond the row's size is refused before a byte is written.
      if (auto length = leading_number(head.headers.get("Content-Length").value_or("")); length && saturating_add(count, *length) > row.size) {
        return oversized();
      }
      if (!file->ok()) {
        failure = AttemptFailure{system_error(errno), Where::disk};
        return false;
      }
      return true;
    };
    auto on_chunk = [&](std::string_view chunk) -> bool {
      if (controller.cancelled.load()) {
        failure = AttemptFailure{kCancelled, Where::cancelled};
        return false;
      }
      if (saturating_add(count, chunk.size()) > row.size) return oversized();
      if (!platform::write_all(file->get(), chunk.data(), chunk.size())) {
        failure = AttemptFailure{system_error(errno), Where::disk};
        return false;
      }
      count = saturating_add(count, chunk.size());
      const auto now = settings.now();
      if (!last_event || now - *last_event >= settings.progress_interval) {
        last_event = now;
        emit_progress(saturating_add(total, count));
      }
      return true;
    };

    auto streamed = client.stream(request, on_head, on_chunk, [this] { return controller.cancelled.load(); });
    if (already_whole) return count;
    if (failure) return tl::unexpected(*failure);
    // Also the read that finds the end of the body, and a wait for a server that sends nothing.
    if (controller.cancelled.load()) return tl::unexpected(AttemptFailure{kCancelled, Where::cancelled});
    if (!streamed) return tl::unexpected(AttemptFailure{streamed.error()});
    if (!file) return tl::unexpected(AttemptFailure{"no response head"});
    if (const int closed = file->close(); closed != 0) return tl::unexpected(AttemptFailure{system_error(closed), Where::disk});
    return count;
  }

  // The sentence a failed row ends the run with: what happened, the technical cause in brackets, and
  // what to do next.
  static std::string explain(const AttemptFailure& failure, const std::string& name) {
    switch (failure.where) {
      case Where::network:
        return "Could not reach the model server (" + failure.text + "). Check the network connection, then try the download again.";
      case Where::server:
        return "The model server did not send " + name + " (" + failure.text + "). Try the download again later.";
      case Where::oversized:
        return "The model server sent a larger " + name + " than this build expects (" + failure.text +
               "), so it was refused. Try the download again later, or put the model's files in the model folder by hand.";
      case Where::disk:
        return "Could not save " + name + " in the model folder (" + failure.text +
               "). Free some disk space or check the folder's permissions, then try the download again.";
      case Where::cancelled:
        break;
    }
    return kCancelled;
  }

  // Up to four attempts into "<destination>.tmp", resumed where the last one stopped; the byte count.
  tl::expected<std::uint64_t, AttemptFailure> fetch(const ModelRow& row, const fs::path& temporary) {
    const std::string url = settings.base_url + "/" + row.remote_name;
    AttemptFailure last;
    for (std::uint32_t n = 0; n < kAttempts; ++n) {
      if (n >= 1) settings.sleep(std::chrono::milliseconds(std::min<std::int64_t>(1000LL << (n - 1), 30'000)), controller.cancelled);
      if (controller.cancelled.load()) {
        remove_quietly(temporary);
        return tl::unexpected(AttemptFailure{kCancelled, Where::cancelled});
      }
      auto fetched = attempt(url, row, temporary);
      if (fetched) return *fetched;
      // Asking again would only bring the same excess: a host that sends too much is not retried.
      if (fetched.error().where == Where::cancelled || fetched.error().where == Where::oversized) {
        remove_quietly(temporary);
        return fetched;
      }
      log::warn(kTarget, "[engine] download attempt {} for {} failed: {}", n, url, fetched.error().text);
      last = fetched.error();
    }
    remove_quietly(temporary);
    return tl::unexpected(last);
  }

  // A fresh copy of the row, verified under its temporary name and only then renamed over the
  // destination: whatever the destination held stays there, untouched, until that moment.
  Result<std::uint64_t> replace(const ModelRow& row, const fs::path& destination) {
    if (!destination.has_filename()) return fail("dest has no file name");
    fs::path temporary = destination;
    temporary += ".tmp";
    auto fetched = fetch(row, temporary);
    if (!fetched) return fail(explain(fetched.error(), row.local_name));
    if (auto verified = engine::verify_checksum(app.runtime(), temporary, row.sha256); !verified) {
      // Resuming a wrong file would only make it longer: the next run starts it afresh.
      remove_quietly(temporary);
      return fail("The downloaded file was damaged; try again (checksum " + row.local_name + ": " + verified.error() + ")");
    }
    std::error_code renamed;
    fs::rename(temporary, destination, renamed);
    if (renamed) {
      return fail("Could not save " + row.local_name + " in the model folder (rename to " + destination.string() + ": " +
                  renamed.message() + "). Check the folder's permissions, then try the download again.");
    }
    return *fetched;
  }

  // A row already in place and intact counts by its size; anything else is replaced by a verified copy.
  Status row(const ModelRow& row, const fs::path& model_dir) {
    const fs::path destination = model_dir / row.local_name;
    if (is_regular(destination) && engine::verify_checksum(app.runtime(), destination, row.sha256)) {
      total = saturating_add(total, size_or_zero(destination));
      emit_progress(total);
      return {};
    }
    auto fetched = replace(row, destination);
    if (!fetched) return fail(fetched.error());
    total = saturating_add(total, *fetched);
    return {};
  }

  Status join(const fs::path& model_dir) {
    emit_download_progress(app, {DownloadProgress::Type::installing, 0, 0, 100});
    if (auto joined = engine::assemble_encoder(app.runtime(), model_dir); !joined) return joined;
    engine::remove_encoder_parts(model_dir);
    return {};
  }

  bool is_encoder_part(const ModelRow& r) const {
    return std::find(engine::ENCODER_PARTS.begin(), engine::ENCODER_PARTS.end(), r.local_name) != engine::ENCODER_PARTS.end();
  }

  // Each file is checked, and only what is missing or damaged is fetched: an encoder in place that
  // verifies makes its three parts, nearly all of the download, unnecessary. The damaged encoder
  // stays in use until the join renames the rebuilt one over it.
  Status all(const fs::path& model_dir) {
    for (const ModelRow& r : settings.files) {
      if (is_encoder_part(r)) continue;
      if (auto done = row(r, model_dir); !done) return done;
    }
    const fs::path encoder = model_dir / kEncoder;
    if (is_regular(encoder) && engine::verify_checksum(app.runtime(), encoder, settings.encoder_sha256)) {
      total = saturating_add(total, size_or_zero(encoder));
      emit_progress(total);
    } else {
      for (const ModelRow& r : settings.files) {
        if (!is_encoder_part(r)) continue;
        if (auto done = row(r, model_dir); !done) return done;
      }
      if (auto joined = join(model_dir); !joined) return joined;
    }
    emit_download_progress(app, {DownloadProgress::Type::complete, 0, 0, 100});
    return {};
  }
};

bool is_sha256_hex(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Status download_configured(const DownloadSettings& settings) {
  if (settings.base_url.empty()) return fail(std::string(NO_DOWNLOAD_ADDRESS));
  // Without a digest nothing fetched could be trusted, and nothing present could be judged damaged.
  for (const ModelRow& row : settings.files) {
    if (!is_sha256_hex(row.sha256)) return fail("This build has no digest for the model file " + row.local_name);
  }
  if (!is_sha256_hex(settings.encoder_sha256)) return fail("This build has no digest for the model file encoder.int8.onnx");
  return {};
}

DownloadSettings::DownloadSettings()
    : base_url(engine::MODEL_BASE_URL),
      encoder_sha256(engine::MODEL_ENCODER_SHA256),
      total_bytes(engine::MODEL_DOWNLOAD_BYTES),
      sleep([](std::chrono::milliseconds wait, const std::atomic<bool>& cancelled) {
        // In short steps, so that a cancel during a back-off ends the run at once.
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!cancelled.load() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
        }
      }),
      now([] { return std::chrono::steady_clock::now(); }) {
  for (const engine::ModelFile& file : engine::MODEL_FILES) {
    files.push_back({std::string(file.remote_name), std::string(file.local_name), std::string(file.sha256), file.size});
  }
}

shell::Json download_progress_json(const DownloadProgress& progress) {
  shell::Json out;
  switch (progress.type) {
    case DownloadProgress::Type::progress:
      out["type"] = "progress";
      out["downloaded_bytes"] = progress.downloaded_bytes;
      out["total_bytes"] = progress.total_bytes;
      break;
    case DownloadProgress::Type::installing:
      out["type"] = "installing";
      break;
    case DownloadProgress::Type::complete:
      out["type"] = "complete";
      break;
  }
  out["percentage"] = progress.percentage;
  return out;
}

void emit_download_progress(shell::App& app, const DownloadProgress& progress) {
  try {
    app.emit("download-progress", download_progress_json(progress));
  } catch (...) {
    // The page learns the outcome from the command's answer; a lost event changes nothing.
  }
}

std::uint8_t progress_percentage(std::uint64_t bytes, std::uint64_t total) {
  if (total == 0) return 0;  // 0/0 is NaN, whose conversion to an integer is undefined
  const double share = static_cast<double>(bytes) / static_cast<double>(total) * 100.0;
  return static_cast<std::uint8_t>(std::clamp(share, 0.0, 100.0));
}

Status download_model_files(shell::App& app, const fs::path& model_dir, DownloadController& controller,
                            const DownloadSettings& settings) {
  if (auto configured = download_configured(settings); !configured) return configured;
  std::error_code created;
  fs::create_directories(model_dir, created);
  if (created) return fail("create model dir: " + created.message());

  auto client = http_client_builder().connect_timeout(std::chrono::seconds(15)).read_timeout(std::chrono::seconds(60)).build();
  if (!client) return fail("build client: " + client.error());
  Run run{app, controller, settings, *client};
  return run.all(model_dir);
}

DownloadController& download_controller_state(shell::App& app) { return app.state<DownloadController>(); }

SimpleResult download_model(shell::App& app, const DownloadSettings& settings) {
  const fs::path model_dir = app.state<engine::AppState>().model_dir;
  auto controller = app.shared_state<DownloadController>();
  bool idle = false;
  if (!controller->in_progress.compare_exchange_strong(idle, true)) return {false, "download already in progress"};
  controller->cancelled.store(false);
  Status outcome = [&]() -> Status {
    try {
      return download_model_files(app, model_dir, *controller, settings);
    } catch (const std::exception& error) {
      return fail(error.what());
    }
  }();
  controller->in_progress.store(false);
  if (outcome) return {true, std::nullopt};
  log::error(kTarget, "[engine] model download failed: {}", outcome.error());
  return {false, outcome.error()};
}

SimpleResult cancel_model_download(shell::App& app) {
  download_controller_state(app).cancelled.store(true);
  return {true, std::nullopt};
}

shell::Json model_status(shell::App& app, const DownloadSettings& settings) {
  const fs::path& model_dir = app.state<engine::AppState>().model_dir;
  const std::vector<std::string> missing = engine::missing_model_files(model_dir);
  const bool downloading = download_controller_state(app).in_progress.load();
  shell::Json out;
  out["downloaded"] = missing.empty();
  out["available"] = true;
  out["downloading"] = downloading;
  out["configured"] = static_cast<bool>(download_configured(settings));
  out["folder"] = model_dir.string();
  out["missing"] = missing;
  out["total_bytes"] = settings.total_bytes;
  const std::optional<std::string> folder_error = engine::model_folder_error(model_dir);
  out["folder_error"] = folder_error ? shell::Json(*folder_error) : shell::Json(nullptr);
  return out;
}

Status show_model_folder(shell::App& app) {
  const fs::path& model_dir = app.state<engine::AppState>().model_dir;
  // Made when missing, so the user has a place to put the files.
  std::error_code created;
  fs::create_directories(model_dir, created);
  if (created) return fail("create model dir: " + created.message());
  auto uri = platform::file_uri(model_dir);
  if (!uri) return fail(uri.error());
  return platform::open_with_default_handler(*uri, kShowFolderBound);
}

}  // namespace quorel::download
