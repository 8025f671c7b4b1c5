/*
 * Sends log lines to standard output and to a size-limited file in a log folder. The free
 * functions filter by level and target, then fetch a cached logger for the target. All loggers
 * share one distributing sink, which passes a line to the console sink and, once `init` has
 * succeeded, to a `LogFileSink`. That sink's `State` appends to the active file and, when it is
 * full, renames it to a time-stamped name and starts a new one, deleting the oldest renamed files.
 * Lines logged before `init` reach the console alone.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "platform/file.h"

namespace quorel::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view library_target = "quorel_lib";

// Matches the library target itself or a non-empty path below it: "quorel_lib" and "quorel_lib::x"
// pass, while "quorel_library" and a bare "quorel_lib::" do not.
bool in_library_family(std::string_view target) {
  return target == library_target ||
         (target.size() > library_target.size() + 2 && target.starts_with(library_target) &&
          target.substr(library_target.size(), 2) == "::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  // Reached when `level` holds a value outside the enumeration, which a cast can produce.
  return spdlog::level::err;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";  // err and critical; off is never logged
  }
}

struct UtcFields {
  int year;
  unsigned month, day;
  long hours, minutes, seconds;
};

// Civil-calendar arithmetic rather than gmtime: no dependence on TZ or the C library's locks.
UtcFields utc_fields(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // `floor` rounds towards the past, so a time before the epoch still gives a time of day from
  // 00:00:00 to 23:59:59 instead of negative fields.
  const auto secs = floor<seconds>(time);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
          long(hms.minutes().count()), long(hms.seconds().count())};
}

// Shared by the console formatter and the file sink, so both outputs carry identical lines. The
// third bracket holds the logger name, which is the target the line was written under.
void format_line(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& out) {
  const UtcFields t = utc_fields(msg.time);
  fmt::format_to(std::back_inserter(out), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", t.year, t.month,
                 t.day, t.hours, t.minutes, t.seconds, fmt::string_view(msg.logger_name.data(), msg.logger_name.size()),
                 level_name(msg.level), fmt::string_view(msg.payload.data(), msg.payload.size()));
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override { format_line(msg, dest); }
  // spdlog clones a formatter when it has to give one to several sinks; this one has no state, so
  // a new instance is a full copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct RotatedFile {
  std::string key;  // the text between "<product>_" and the extension; its byte order is the age order
  fs::path path;
};

}  // namespace

// Everything the sink knows about its files. It has no lock of its own and counts on calls
// arriving one at a time, which the mutex of the `dist_sink_mt` in `Outputs` ensures for log
// lines.
struct LogFileSink::State {
  fs::path folder;
  std::string product;
  Clock clock;
  // Empty when no active file is open; `append` then tries to open it again, and
  // `LogFileSink::open` takes it as the sign of a fatal failure.
  platform::UniqueFd file;
  // Length of the active file, read once on opening and then advanced by the bytes written, so no
  // line needs a `stat`.
  std::uintmax_t size = 0;
  bool failure_reported = false;

  fs::path active_path() const { return folder / (product + ".log"); }

  // Oldest first.
  std::vector<RotatedFile> rotated_files() const {
    // A folder that can't be read gives an empty or partial list, not an error. The active file is
    // never listed, because its product name is followed by "." and not "_".
    std::vector<RotatedFile> found;
    const std::string prefix = product + "_";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix)) continue;
      std::string_view extension;
      if (name.ends_with(".log.bak")) {
        extension = ".log.bak";
      } else if (name.ends_with(".log")) {
        extension = ".log";
      } else {
        continue;
      }
      std::error_code type_ec;
      if (it->is_directory(type_ec)) continue;
      // The subtraction can't wrap: the prefix ends in "_", which neither extension contains, so
      // the two never overlap. For product "app", "app_K_1.log.bak" gives the key "K_1".
      found.push_back({name.substr(prefix.size(), name.size() - prefix.size() - extension.size()), it->path()});
    }
    // The path breaks ties, as K.log and K.log.bak have the same key, and so keeps the order
    // independent of the directory listing.
    std::sort(found.begin(), found.end(), [](const RotatedFile& a, const RotatedFile& b) {
      return a.key != b.key ? a.key < b.key : a.path < b.path;
    });
    return found;
  }

  // Deletes from the oldest end: with five files and `keep` 2, indexes 0 to 2 go. Writing the test
  // as `i + keep < size` avoids an unsigned wrap when there are fewer files than `keep`. A file
  // that can't be removed stays and is tried again at the next thinning.
  void thin_to(std::size_t keep) const {
    std::vector<RotatedFile> files = rotated_files();
    for (std::size_t i = 0; i + keep < files.size(); ++i) {
      std::error_code ec;
      fs::remove(files[i].path, ec);
    }
  }

  // Two rotations within one second share a time stamp; the suffix counts up past every file of that
  // second, so the newest always sorts last.
  fs::path rotated_name() const {
    const UtcFields t = utc_fields(clock());
    const std::string stamp = fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", t.year, t.month, t.day, t.hours,
                                          t.minutes, t.seconds);
    bool taken = false;
    unsigned last_suffix = 0;
    for (const RotatedFile& file : rotated_files()) {
      if (file.key == stamp) {
        taken = true;
      } else if (file.key.size() > stamp.size() + 1 && file.key.starts_with(stamp) && file.key[stamp.size()] == '_') {
        const char* first = file.key.data() + stamp.size() + 1;
        const char* last = file.key.data() + file.key.size();
        unsigned suffix = 0;
        const auto [end, error] = std::from_chars(first, last, suffix);
        if (error == std::errc() && end == last) {
          // A suffixed file alone also marks the second as taken. Thinning may have deleted the
          // plain name already, and reusing it would sort the newest file before older ones.
          taken = true;
          last_suffix = std::max(last_suffix, suffix);
        }
      }
    }
    std::error_code ec;
    fs::path candidate = folder / (product + "_" + stamp + ".log");
    // `taken` forces the first pass even if the plain name is free; later passes go on only while
    // the candidate exists. With keys S, S_1 and S_3 the result is S_4.
    for (unsigned suffix = last_suffix + 1; taken || fs::exists(candidate, ec); ++suffix) {
      taken = false;
      candidate = folder / fmt::format("{}_{}_{}.log", product, stamp, suffix);
    }
    return candidate;
  }

  // Drops the old descriptor first, so after a failure `file` is empty and can't still point at a
  // file that was renamed away.
  Status open_active() {
    file = platform::UniqueFd();
    const fs::path path = active_path();
    // An existing file is continued, not truncated, which is why its size has to be read below.
    // `O_CLOEXEC` keeps the descriptor out of programs this process starts.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) return fail(fmt::format("cannot open log file {}: {}", path.string(), os_error_text(errno)));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
      return fail(fmt::format("cannot read the size of log file {}: {}", path.string(), os_error_text(errno)));
    }
    file = std::move(fd);
    size = std::uintmax_t(info.st_size);
    return {};
  }

  // Thins to two before the rename adds a third, matching the limit of three used at start. The
  // open descriptor follows the renamed file, so `open_active` must run afterwards to create a new
  // one. If the rename fails, `file` stays open on the old file.
  Status rotate() {
    thin_to(2);
    const fs::path target = rotated_name();
    std::error_code ec;
    fs::rename(active_path(), target, ec);
    if (ec) {
      // Going on with the full file beats losing lines.
      return fail(fmt::format("cannot move log file to {}: {}", target.string(), ec.message()));
    }
    return open_active();
  }

  Status open_at_start() {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("cannot create log folder {}: {}", folder.string(), ec.message()));
    if (Status opened = open_active(); !opened) return opened;
    // A file exactly at the limit is rotated here, whereas `append` lets a line fill the file up
    // to the limit. A failed rotation is still returned after thinning, and the caller checks
    // `file` to see whether logging can go on.
    Status rotated = size >= max_file_bytes ? rotate() : Status{};
    thin_to(3);
    return rotated;
  }

  // A failing disk must not take the program down; the problem is told once on standard error until
  // a line gets through again.
  void report(const std::string& text) {
    if (failure_reported) return;
    failure_reported = true;
    std::fprintf(stderr, "log file: %s\n", text.c_str());
  }

  void append(std::string_view line) {
    if (!file) {
      if (Status opened = open_active(); !opened) return report(opened.error());
    }
    // With a limit of 100 and 95 bytes present, a 5-byte line still fits and a 6-byte line rotates
    // first. The `size > 0` test lets a line longer than the limit go whole into an empty file
    // instead of rotating empty files.
    if (size > 0 && size + line.size() > max_file_bytes) {
      if (Status rotated = rotate(); !rotated) {
        report(rotated.error());
        if (!file) return;
      }
    }
    // `write` may accept only part of the line or be interrupted by a signal, so the loop carries
    // on with the remainder. Bytes already written are counted even if a later pass fails.
    while (!line.empty()) {
      const ssize_t written = ::write(file.get(), line.data(), line.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return report(fmt::format("cannot write log file {}: {}", active_path().string(), os_error_text(errno)));
      }
      size += std::uintmax_t(written);
      line.remove_prefix(std::size_t(written));
    }
    failure_reported = false;
  }
};

Result<std::shared_ptr<LogFileSink>> LogFileSink::open(std::filesystem::path folder, std::string product_name,
                                                       Clock clock) {
  try {
    auto state = std::make_unique<State>();
    state->folder = std::move(folder);
    state->product = std::move(product_name);
    // An empty `clock` means system time; a caller can pass its own to control the stamps in
    // rotated file names.
    state->clock = clock ? std::move(clock) : Clock(std::chrono::system_clock::now);
    if (Status opened = state->open_at_start(); !opened) {
      if (!state->file) return fail(opened.error());
      // Only the rotation failed: the active file is open and usable.
      state->report(opened.error());
    }
    return std::shared_ptr<LogFileSink>(new LogFileSink(std::move(state)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

LogFileSink::LogFileSink(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because destroying `state_` needs the complete `State`, which exists only in this
// source file.
LogFileSink::~LogFileSink() = default;

// Formats directly with `format_line`, so a formatter set on this sink or on the distributing sink
// does not change the file's lines.
void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  format_line(msg, line);
  state_->append(std::string_view(line.data(), line.size()));
}

// Lines are written straight to the file descriptor; nothing is held back.
void LogFileSink::flush_() {}

namespace {

// Owns the sinks and the loggers. Since the loggers hold the same `all_`, swapping the file sink
// takes effect for loggers that were handed out earlier too.
class Outputs {
 public:
  Outputs() : all_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_formatter(std::make_unique<LineFormatter>());
    all_->add_sink(std::move(console));
  }

  std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::lock_guard guard(lock_);
    auto found = loggers_.find(target);
    if (found != loggers_.end()) return found->second;
    auto created = std::make_shared<spdlog::logger>(std::string(target), all_);
    // These thresholds repeat the rule in `enabled`; change both together, or lines that pass one
    // are dropped by the other.
    created->set_level(in_library_family(target) ? spdlog::level::info : spdlog::level::warn);
    loggers_.emplace(std::string(target), created);
    return created;
  }

  // Removes the previous file sink before adding the new one, so a repeated `init` doesn't write
  // lines twice. A line logged between the two steps reaches the console alone.
  void replace_file(std::shared_ptr<spdlog::sinks::sink> file) {
    std::lock_guard guard(lock_);
    if (file_) all_->remove_sink(file_);
    file_ = std::move(file);
    all_->add_sink(file_);
  }

 private:
  std::mutex lock_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> all_;
  std::shared_ptr<spdlog::sinks::sink> file_;
  // `std::less<>` allows lookup by `string_view` without building a string. Entries are never
  // removed, so the map grows by one logger per distinct target.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
};

// Built on first use, which C++ makes thread-safe, so logging works before `init` and during
// static initialisation.
Outputs& outputs() {
  static Outputs instance;
  return instance;
}

}  // namespace

// The new file is opened before the outputs are touched, so a failure leaves the current ones in
// place.
Status init(const LogSetup& setup) {
  try {
    auto file = LogFileSink::open(setup.folder, setup.product_name);
    if (!file) return fail(file.error());
    outputs().replace_file(std::move(*file));
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Decides without taking a lock or creating a logger, which keeps refused lines cheap.
bool enabled(Level level, std::string_view target) {
  switch (level) {
    case Level::Error:
    case Level::Warn: return true;
    case Level::Info: return in_library_family(target);
    case Level::Debug:
    case Level::Trace: return false;
  }
  return false;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  try {
    // The message is passed as finished text, not as a format string, so braces in it are printed
    // as they stand.
    outputs().logger(target)->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  } catch (...) {
    // Out of memory while logging: the line is dropped rather than the caller's work.
  }
}

// Checks the level before formatting, so a refused line costs no formatting. A bad format string
// yields a substitute line with the raw format and the error, and no exception reaches the caller.
void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  if (!enabled(level, target)) return;
  std::string text;
  try {
    text = fmt::vformat(format, args);
  } catch (const std::exception& e) {
    try {
      text = fmt::format("(unformattable log line \"{}\": {})", format, e.what());
    } catch (...) {
      return;
    }
  }
  write(level, target, text);
}

}  // namespace quorel::log
