/*
 * Reads and changes user preferences, and vets web addresses before they go to the system's
 * default handler. The overlay and update switches live in the config store, while starting at
 * login is asked of the platform each time and not kept in the config here. Setters hand back the
 * outcome of the underlying call, some of them repacked as a SimpleResult.
 */
#include "preferences.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "config.h"
#include "platform/autostart.h"
#include "platform/launcher.h"
#include "text.h"
#include "tray_icon.h"

namespace quorel {
namespace {

bool switch_setting(shell::App& app, const char* key) { return switch_on(config_get(config_store_state(app), key)); }

SimpleResult simple_result(const Status& outcome) {
  if (outcome) return {true, std::nullopt};
  return {false, outcome.error()};
}

bool starts_with_ascii_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<platform::LoginItem> program_entry(shell::App& app) {
  const shell::Identity& identity = app.context().identity;
  auto executable = platform::running_executable();
  if (!executable) return fail(executable.error());
  return platform::LoginItem{identity.identifier, identity.product_name, *executable, kTrayIconRgba, kTrayIconSize};
}

bool get_always_show_overlay(shell::App& app) { return switch_setting(app, "alwaysShowOverlay"); }

SimpleResult set_always_show_overlay(shell::App& app, bool enabled) {
  return simple_result(config_set_and_save(config_store_state(app), "alwaysShowOverlay", enabled));
}

bool get_auto_start(shell::App& app) {
  auto enabled = platform::autostart_is_enabled(app.context().identity.identifier);
  // A failed query reads as off, so the caller cannot tell it from a disabled entry.
  return enabled && *enabled;
}

SimpleResult set_auto_start(shell::App& app, bool enabled) {
  const shell::Identity& identity = app.context().identity;
  // Disabling needs only the identifier, so it still works when the path of the running program
  // cannot be found.
  if (!enabled) return simple_result(platform::autostart_disable(identity.identifier));
  auto entry = program_entry(app);
  if (!entry) return simple_result(fail(entry.error()));
  return simple_result(platform::autostart_enable(*entry));
}

bool get_auto_update_enabled(shell::App& app) { return switch_setting(app, "auto_update_enabled"); }

Status set_auto_update_enabled(shell::App& app, bool enabled) {
  return config_set_and_save(config_store_state(app), "auto_update_enabled", enabled);
}

Result<std::string> openable_url(std::string_view url) {
  constexpr const char* refusal = "refusing to open a non-http(s) URL";
  if (url.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return fail(refusal);
  // Trimming comes before the scheme test, so surrounding white space, a trailing line break
  // included, does not cause a refusal; the same characters inside the address can.
  const std::string_view trimmed = trim_white_space(url);
  if (!starts_with_ascii_lower(trimmed, "https://") && !starts_with_ascii_lower(trimmed, "http://")) return fail(refusal);
  // A browser given a line break or another control character may read two addresses, or none it
  // shows: such an address is no web page's, so it is refused whole rather than cleaned.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const auto byte = static_cast<unsigned char>(trimmed[i]);
    const bool c1 = byte == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(trimmed[i + 1]) >= 0x80;
    if (byte < 0x20 || byte == 0x7F || c1) return fail("refusing to open a URL holding control characters");
  }
  return std::string(trimmed);
}

Status open_url(std::string_view url) {
  auto address = openable_url(url);
  if (!address) return fail(address.error());
  // Passes on the trimmed copy that was checked, not the caller's text.
  return platform::open_with_default_handler(*address, kOpenUrlBound);
}

}  // namespace quorel
