#include "config.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "log.h"
#include "platform/file.h"
#include "shell/app.h"
#include "text.h"

namespace quorel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view log_target = "quorel_lib::config";

// Far beyond any setting the program writes. Each level costs its indentation on every line below
// it when the file is written back, so a small file of deeply nested arrays would make every save
// write hundreds of megabytes.
constexpr std::size_t kMaxSettingsDepth = 64;


// "config.json" -> "config.json.invalid"
fs::path beside(const fs::path& path, const char* extension) {
  fs::path result = path;
  result.replace_extension(extension);
  return result;
}

// The settings object, or why the bytes are not usable settings.
Result<json> parse_settings(std::string_view bytes) {
  // The JSON reader would skip a byte-order mark silently; the file format does not allow one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("it starts with a byte-order mark");
  if (bytes.size() > std::size_t(INT32_MAX)) return fail("it is too large");
  if (!is_valid_utf8(bytes)) return fail("it is not valid UTF-8");
  if (json_nesting_depth(bytes) > kMaxSettingsDepth) {
    return fail("it nests deeper than " + std::to_string(kMaxSettingsDepth) + " levels");
  }
  try {
    // The reader allows only space, tab, line feed and carriage return around the value, and keeps
    // the last of two equal keys.
    json parsed = json::parse(bytes.begin(), bytes.end());
    if (!parsed.is_object()) return fail("its top-level value is not an object");
    return parsed;
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// A path as the user reads it: under their home folder it starts with "~".
std::string shown_path(const fs::path& path) {
  const char* home = std::getenv("HOME");
  const std::string text = path.string();
  if (home == nullptr || home[0] != '/') return text;
  std::string prefix = home;
  if (!prefix.ends_with('/')) prefix += '/';
  return text.starts_with(prefix) ? "~/" + text.substr(prefix.size()) : text;
}

// The first save replaces the file, so a copy is the only way an unusable file survives. Answers
// the user's text.
std::string keep_invalid_copy(const fs::path& path, std::string_view bytes, const std::string& reason) {
  const fs::path copy = beside(path, "json.invalid");
  const std::string name = path.filename().string();
  const Status kept = platform::write_file_atomically(copy, bytes, 0666);
  if (kept) {
    log::warn(log_target, "[config] {} is not valid settings ({}); kept a copy at {}, starting with empty settings",
              name, reason, copy.string());
    return "settings file unreadable: kept as " + shown_path(copy);
  } else {
    log::warn(log_target,
              "[config] {} is not valid settings ({}); could not keep a copy at {} ({}), starting with empty "
              "settings",
              name, reason, copy.string(), kept.error());
    return "settings file unreadable: no copy kept";
  }
}

}  // namespace

ConfigStore::ConfigStore(std::filesystem::path path_, nlohmann::json values_)
    : path(std::move(path_)), values(values_.is_object() ? std::move(values_) : json::object()) {}

nlohmann::json config_load(const std::filesystem::path& path, std::optional<std::string>* notice) {
  try {
    Result<std::optional<std::string>> bytes = platform::read_file_if_present(path);
    if (!bytes) {
      log::warn(log_target, "[config] {} could not be read ({}); starting with empty settings",
                path.filename().string(), bytes.error());
      if (notice != nullptr) *notice = "settings file unreadable: no copy kept";
      return json::object();
    }
    if (!*bytes) return json::object();
    Result<json> settings = parse_settings(**bytes);
    if (!settings) {
      std::string told = keep_invalid_copy(path, **bytes, settings.error());
      if (notice != nullptr) *notice = std::move(told);
      return json::object();
    }
    return std::move(*settings);
  } catch (const std::exception&) {
    // Only memory exhaustion gets here; the file is untouched until a save.
    return json::object();
  }
}

std::optional<nlohmann::json> config_get(ConfigStore& store, const std::string& key) {
  try {
    std::lock_guard guard(store.lock);
    auto found = store.values.find(key);
    if (found == store.values.end()) return std::nullopt;
    return *found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status config_set_and_save(ConfigStore& store, std::string key, nlohmann::json value) {
  try {
    // The lock is held from the change to the rename, so saves never overlap and each one writes
    // every change kept before it. A setting that could not be saved must not return with the next
    // save of another one, so the old value is set aside and goes back unless the file was written.
    // The change is made in place, not on a copy of every setting: a full vocabulary is thousands
    // of strings, copied and freed at every save.
    std::lock_guard guard(store.lock);
    struct Undo {
      json::object_t& settings;
      const std::string& key;
      json::object_t::node_type previous;
      bool kept = false;
      // Moves only nodes that exist, so it allocates nothing and cannot throw.
      ~Undo() {
        if (kept) return;
        settings.erase(key);
        if (previous) settings.insert(std::move(previous));
      }
    };
    auto& settings = store.values.get_ref<json::object_t&>();
    Undo undo{settings, key, settings.extract(key)};
    if (!value.is_null()) settings.emplace(key, std::move(value));
    std::string text;
    try {
      text = store.values.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
      return fail(e.what());
    }
    const fs::path folder = store.path.parent_path();
    if (!folder.empty()) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return fail(ec.message());
    }
    if (Status written = platform::write_file_atomically(store.path, text, 0666); !written) return written;
    undo.kept = true;
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

ConfigStore& config_store_state(shell::App& app) { return app.state<ConfigStore>(); }

}  // namespace quorel
