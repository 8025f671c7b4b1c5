#include "preferences.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "config.h"
#include "platform/autostart.h"
#include "platform/launcher.h"

namespace quorel {
namespace {

// Both switches default to on, and only a real boolean false turns them off: a hand-edited "false"
// text or a 0 must not silently disable the overlay or the update check.
bool switch_setting(shell::App& app, const char* key) {
  const auto value = config_get(config_store_state(app), key);
  return !(value && value->is_boolean() && !value->get<bool>());
}

SimpleResult simple_result(const Status& outcome) {
  if (outcome) return {true, std::nullopt};
  return {false, outcome.error()};
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

std::string_view trim_white_space(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!is_white_space(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (!is_white_space(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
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

bool get_always_show_overlay(shell::App& app) { return switch_setting(app, "alwaysShowOverlay"); }

SimpleResult set_always_show_overlay(shell::App& app, bool enabled) {
  return simple_result(config_set_and_save(config_store_state(app), "alwaysShowOverlay", enabled));
}

bool get_auto_start(shell::App& app) {
  auto enabled = platform::autostart_is_enabled(app.context().identity.identifier);
  return enabled && *enabled;
}

SimpleResult set_auto_start(shell::App& app, bool enabled) {
  const shell::Identity& identity = app.context().identity;
  if (!enabled) return simple_result(platform::autostart_disable(identity.identifier));
  auto executable = platform::running_executable();
  if (!executable) return simple_result(fail(executable.error()));
  return simple_result(platform::autostart_enable({identity.identifier, identity.product_name, *executable}));
}

bool get_auto_update_enabled(shell::App& app) { return switch_setting(app, "auto_update_enabled"); }

Status set_auto_update_enabled(shell::App& app, bool enabled) {
  return config_set_and_save(config_store_state(app), "auto_update_enabled", enabled);
}

Result<std::string> openable_url(std::string_view url) {
  constexpr const char* refusal = "refusing to open a non-http(s) URL";
  if (url.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return fail(refusal);
  const std::string_view trimmed = trim_white_space(url);
  if (!starts_with_ascii_lower(trimmed, "https://") && !starts_with_ascii_lower(trimmed, "http://")) return fail(refusal);
  return std::string(trimmed);
}

Status open_url(std::string_view url) {
  auto address = openable_url(url);
  if (!address) return fail(address.error());
  return platform::open_with_default_handler(*address, kOpenUrlBound);
}

}  // namespace quorel
