#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "result.h"

// The program's one log: every line goes to standard output and to a size-limited file in the log
// folder, as "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC. Targets are spdlog logger
// names; Warn and above pass for every target, Info passes for "quorel_lib" and the targets below it.
namespace quorel::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct LogSetup {
  std::filesystem::path folder;  // created when missing
  std::string product_name;      // the active file is "<product_name>.log"
};

// Adds the log file to standard output. On failure the error text comes back and lines keep going
// to standard output. Calling it again replaces the file output.
Status init(const LogSetup& setup);

// True when a line of this level for this target is written at all.
bool enabled(Level level, std::string_view target);

// Thread-safe; never throws. Before init the line goes to standard output only.
void write(Level level, std::string_view target, std::string_view message);

void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  vwrite(Level::Error, target, fmt::string_view(format), fmt::make_format_args(args...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  vwrite(Level::Warn, target, fmt::string_view(format), fmt::make_format_args(args...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  vwrite(Level::Info, target, fmt::string_view(format), fmt::make_format_args(args...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  vwrite(Level::Debug, target, fmt::string_view(format), fmt::make_format_args(args...));
}

// The file output: "<product>.log" in the folder, moved aside to "<product>_YYYY-MM-DD_HH-MM-SS.log"
// (UTC, from the clock) before a line would take a non-empty file past max_file_bytes, and at open
// when the file already holds max_file_bytes or more. At most three moved-aside files are kept.
// Formats lines itself, so it works on its own with any spdlog logger.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::uintmax_t max_file_bytes = 1'000'000;

  // Creates the folder, opens (and if needed rotates) the active file.
  static Result<std::shared_ptr<LogFileSink>> open(std::filesystem::path folder, std::string product_name,
                                                   Clock clock = std::chrono::system_clock::now);
  ~LogFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  struct State;
  explicit LogFileSink(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorel::log
