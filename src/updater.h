#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "shell/app.h"

// Asks the maker's asset host for the newest version, keeps a newer one for the page and announces it.
// Nothing is downloaded or installed here.
namespace quorel {

// Least age, in seconds, of the last completed check before an automatic check runs again (30 days).
inline constexpr std::uint64_t AUTO_CHECK_INTERVAL = 2'592'000;

struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  std::string download_url;

  bool operator==(const UpdateInfo&) const = default;
};

// The newest update found since start. Only a check that finds a newer version fills it.
struct PendingUpdate {
  std::mutex lock;
  std::optional<UpdateInfo> info;
};

PendingUpdate& pending_update_state(shell::App& app);

// {"available":..,"current_version":..,"latest_version":..,"download_url":..} in that order, or null.
shell::Json respond_update_info(const std::optional<UpdateInfo>& info);
// The same, written compactly.
std::string serialize_update_info(const std::optional<UpdateInfo>& info);

// A version by Semantic Versioning 2.0.0. Numbers are kept as their digits, so any length compares
// correctly.
struct SemanticVersion {
  std::string major;
  std::string minor;
  std::string patch;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// The whole text must be one version: no prefix, no blanks.
Result<SemanticVersion> parse_semantic_version(std::string_view text);
std::string to_string(const SemanticVersion& version);
// Semantic Versioning precedence; past it, a version with build metadata ranks above the same version
// without.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// A manual check's failure in a build without VERSION_URL.
inline constexpr const char* UPDATES_NOT_CONFIGURED = "updates are not configured for this build";

// The build settings VERSION_URL (empty in a build that has none) and DOWNLOAD_PAGE_URL.
std::string_view version_url();
std::string_view download_page_url();

// Where a check asks and what time it takes as now; the defaults are the build setting, the system
// clock and the start-up task's 5-second wait.
struct UpdateCheckSettings {
  std::string url{version_url()};
  std::function<std::uint64_t()> now;  // unix seconds; empty: the system clock
  std::chrono::milliseconds startup_delay = std::chrono::seconds(5);
};

// Checks unless an automatic check is switched off, not yet due or has no address; none when it did
// not check. A manual check without an address fails with UPDATES_NOT_CONFIGURED.
// A completed check stores `last_update_check`; one that finds a newer version also fills
// PendingUpdate and emits "update-available". A failed check writes nothing.
Result<std::optional<UpdateInfo>> run_update_check(shell::App& app, bool manual,
                                                   const UpdateCheckSettings& settings = {});

// The start-up task's body: waits, runs an automatic check, logs a failure.
void startup_update_check(shell::App& app, const UpdateCheckSettings& settings = {});

// Starts startup_update_check on the runtime's blocking pool (the wait and the request both hold a
// thread) and returns at once; nobody waits for the task.
void spawn_startup_update_check(shell::App& app, UpdateCheckSettings settings = {});

}  // namespace quorel
