/*
 * Reads one member of a remote JSON document and keeps it as a setting in the ConfigStore. Both
 * entry points lead to run_fetch: fetch_remote_config runs it on the caller's thread,
 * spawn_remote_config_fetch on the blocking pool. run_fetch waits first, then takes hold of the
 * store, checks the user's switch and asks. A failure travels up as a Status or an exception and
 * ends as a warning in the log.
 */
#include "remote_config.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "asset_host.h"
#include "config.h"
#include "log.h"
#include "result.h"

namespace quorel {
namespace {

constexpr std::string_view log_target = "quorel_lib::remote_config";
constexpr std::size_t max_model_id_bytes = 128;

// Plain ASCII ranges: unlike isalnum, they don't depend on the locale, and a byte of a multi-byte
// UTF-8 character fails.
bool is_model_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

Status fetch_and_store(ConfigStore& store, const RemoteConfigSettings& settings) {
  auto document = fetch_asset_document(settings.url);
  if (!document) return fail(document.error());
  auto model = read_text_member(*document, "defaultEnhancerModel", MemberRule::optional_text_or_null);
  if (!model) return fail(model.error());
  if (!*model) {
    // Null removes the key, so the built-in default applies again.
    return config_set_and_save(store, "remoteDefaultEnhancerModel", nullptr);
  }
  // Checked before saving, so a rejected value leaves the stored setting as it was.
  if (!is_valid_model_id(**model)) return fail("rejected invalid model slug: " + **model);
  return config_set_and_save(store, "remoteDefaultEnhancerModel", **model);
}

// Weak, so that a fetch still waiting when its application has ended finds nothing and stops.
void run_fetch(const std::weak_ptr<ConfigStore>& handle, const RemoteConfigSettings& settings) {
  // A build without the address asks nobody.
  if (settings.url.empty()) return;
  if (!wait_while_wanted(settings.startup_delay, [&] { return !handle.expired(); })) return;
  Status outcome;
  try {
    // From here the strong reference keeps the store alive through the request and the save.
    auto store = handle.lock();
    if (!store) return;
    // Read after the delay, so a switch turned off during the wait still prevents the request.
    if (!switch_on(config_get(*store, "auto_update_enabled"))) return;
    outcome = fetch_and_store(*store, settings);
  } catch (const std::exception& error) {
    outcome = fail(error.what());
  }
  // The text may quote what was fetched, such as a rejected slug, so it is escaped for the log.
  if (!outcome) log::warn(log_target, "[remote-config] fetch failed: {}", escape_for_log(outcome.error()));
}

}  // namespace

bool is_valid_model_id(std::string_view text) {
  if (text.empty() || text.size() > max_model_id_bytes) return false;
  const auto slash = text.find('/');
  // In "acme/m-1" the slash is at 4 and the search from 5 finds no other; "a/b/c" fails on its
  // second slash. In "acme/" the search starts at the very end, which is allowed, and the empty
  // name is refused below.
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
  const std::string_view provider = text.substr(0, slash);
  const std::string_view name = text.substr(slash + 1);
  return !provider.empty() && !name.empty() && std::all_of(provider.begin(), provider.end(), is_model_id_char) &&
         std::all_of(name.begin(), name.end(), is_model_id_char);
}

void fetch_remote_config(shell::App& app, const RemoteConfigSettings& settings) {
  try {
    // The shared pointer returned here lives until the call ends, so on this path the store cannot
    // expire during the wait.
    run_fetch(app.shared_state<ConfigStore>(), settings);
  } catch (const std::exception& error) {
    log::warn(log_target, "[remote-config] fetch failed: {}", escape_for_log(error.what()));
  }
}

void spawn_remote_config_fetch(shell::App& app, RemoteConfigSettings settings) {
  try {
    // The wait and the request both block their thread: work for the blocking pool.
    (void)app.runtime().spawn_blocking([handle = std::weak_ptr<ConfigStore>(app.shared_state<ConfigStore>()),
                                        settings = std::move(settings)] { run_fetch(handle, settings); });
  } catch (const std::exception& error) {
    log::warn(log_target, "[remote-config] fetch failed: {}", escape_for_log(error.what()));
  }
}

}  // namespace quorel
