#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shell/app.h"

// Once per start, reads the maker's default enhancer model from the asset host into the setting
// `remoteDefaultEnhancerModel`. Its outcome reaches nobody but the log.
namespace quorel {

// An OpenRouter model identifier: 1 to 128 bytes, exactly one "/", a non-empty provider and model
// name made only of ASCII letters, digits, "-", ".", ":" and "_". Nothing is trimmed first.
bool is_valid_model_id(std::string_view text);

// The build setting REMOTE_CONFIG_URL; empty in a build that has none.
std::string_view remote_config_url();

// Where the fetch asks and how long it first waits; the defaults are the build setting and 5 seconds.
struct RemoteConfigSettings {
  std::string url{remote_config_url()};
  std::chrono::milliseconds startup_delay = std::chrono::seconds(5);
};

// Waits, then (unless `auto_update_enabled` is false or there is no address) fetches and stores the model. A failure is one
// Warn line; nothing is retried.
void fetch_remote_config(shell::App& app, const RemoteConfigSettings& settings = {});

// Starts fetch_remote_config on the runtime's blocking pool (the wait and the request both hold a
// thread) and returns at once; nobody waits for the task.
void spawn_remote_config_fetch(shell::App& app, RemoteConfigSettings settings = {});

}  // namespace quorel
