#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "result.h"

namespace quorel {

namespace shell {
class App;
}

// The user's settings: one JSON object, ordered by key bytes at every level, written back whole on
// every change.
struct ConfigStore {
  ConfigStore(std::filesystem::path path, nlohmann::json values);

  const std::filesystem::path path;
  std::mutex lock;
  nlohmann::json values;  // always an object
};

// Reads config.json. A missing file gives empty settings. Anything but one JSON object in valid
// UTF-8 without a byte-order mark, nested at most 64 levels deep, also gives empty settings, but the file is first copied to
// config.json.invalid beside it, with a warning line, so the first save does not destroy it. Such a
// start is told to the user: `notice`, when given, gets the text for them ("settings file unreadable: ...").
nlohmann::json config_load(const std::filesystem::path& path, std::optional<std::string>* notice = nullptr);

std::optional<nlohmann::json> config_get(ConfigStore& store, const std::string& key);

// For a switch that defaults to on. Only a real boolean false turns it off: a hand-edited "false"
// text or a 0 must not silently disable it.
inline bool switch_on(const std::optional<nlohmann::json>& value) {
  return !(value && value->is_boolean() && !value->get<bool>());
}

// Null removes the key. A change is kept only when the file was written: after a failure the
// settings in memory are as they were.
Status config_set_and_save(ConfigStore& store, std::string key, nlohmann::json value);

// The application's settings store.
ConfigStore& config_store_state(shell::App& app);

}  // namespace quorel
