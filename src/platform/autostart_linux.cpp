#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <glib.h>
#include <png.h>

#include "log.h"
#include "platform/autostart.h"
#include "platform/file.h"
#include "platform/folders.h"

// The XDG autostart convention: a desktop entry named after the program in
// $XDG_CONFIG_HOME/autostart, read by the session at login.
namespace quorel::platform {
namespace {

constexpr std::string_view kTarget = "quorel_lib::autostart";
constexpr const char* kGroup = "Desktop Entry";

std::string errno_text(int error) { return std::strerror(error); }

Result<std::filesystem::path> autostart_folder() {
  auto config = roaming_data_folder();
  if (!config) return fail("autostart folder: " + config.error());
  return *config / "autostart";
}

Result<std::filesystem::path> menu_folder() {
  auto data = local_data_folder();
  if (!data) return fail("application menu folder: " + data.error());
  return *data / "applications";
}

Result<std::filesystem::path> entry_path(const std::string& id, const Result<std::filesystem::path>& folder) {
  if (id.empty() || id.find('/') != std::string::npos || id.front() == '.') {
    return fail("autostart: \"" + id + "\" cannot name a desktop entry");
  }
  if (!folder) return fail(folder.error());
  return *folder / (id + ".desktop");
}

Result<std::filesystem::path> entry_path(const std::string& id) { return entry_path(id, autostart_folder()); }

// Desktop entries are UTF-8 text, one key per line; a value the session would read differently
// from what was meant is refused rather than written.
Status check_value(const std::string& value, const char* what) {
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    return fail(std::string(what) + " is not valid UTF-8, which a desktop entry cannot hold");
  }
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return fail(std::string(what) + " contains a control character");
  }
  return {};
}

// The general string rule of desktop entries: a backslash stands for itself only when doubled.
std::string escape_string(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// One Exec argument, quoted so that spaces and the characters the launcher treats specially keep
// their literal meaning, with literal percent signs kept apart from field codes. The string rule
// applies on top, so a backslash in the path ends up written four times.
std::string exec_argument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escape_string(quoted);
}

Status write_entry(const std::filesystem::path& target, const std::string& content) {
  // The menu entry and its icon are written at every start, nearly always with the bytes already
  // there: those are left alone, which spares the start four fsyncs on its main thread and the
  // desktop a reload of its menu.
  if (auto present = read_file_if_present(target); present && *present && **present == content) return {};
  const std::filesystem::path folder = target.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("could not create " + folder.string() + ": " + error.message());
  // The temporary "<id>.desktop.tmp" does not end in ".desktop", so the session never starts a half-written entry.
  if (auto written = write_file_atomically(target, content, 0644); !written) {
    return fail("could not write " + target.string() + ": " + written.error());
  }
  return {};
}

// The picture as a PNG file in the user's hicolor icon theme; answers the name the entry gives it.
Result<std::string> install_icon(const LoginItem& item) {
  const std::uint32_t size = item.icon_size;
  const std::string sized = std::to_string(size) + "x" + std::to_string(size);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = size;
  image.height = size;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t length = 0;
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, item.icon_rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return fail(std::string("autostart: the icon could not be encoded: ") + image.message);
  }
  std::string png(length, '\0');
  const bool encoded = png_image_write_to_memory(&image, png.data(), &length, 0, item.icon_rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  if (!encoded) return fail(std::string("autostart: the icon could not be encoded: ") + image.message);
  png.resize(length);

  auto data = local_data_folder();
  if (!data) return fail("autostart icon folder: " + data.error());
  if (auto written = write_entry(*data / "icons" / "hicolor" / sized / "apps" / (item.id + ".png"), png); !written) {
    return fail(written.error());
  }
  return item.id;
}

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// A GError filled by the call it is passed to, freed once.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ~ErrorSlot() { g_clear_error(&error_); }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  const GError* get() const { return error_; }
  std::string message() const { return error_ != nullptr ? error_->message : "unknown error"; }

 private:
  GError* error_ = nullptr;
};

// The boolean `key` of the entry, or `fallback` when it is absent or not a boolean.
bool entry_flag(GKeyFile* file, const char* key, bool fallback) {
  ErrorSlot error;
  const gboolean value = g_key_file_get_boolean(file, kGroup, key, error.out());
  return error.get() != nullptr ? fallback : value != FALSE;
}

// The command line of an Exec key: the program, then `argument` when there is one.
std::string exec_line(const std::string& executable, const std::string& argument) {
  // GLib looks for the program before it turns %% back into %, so it would skip an entry whose
  // path holds a percent sign; env, found on the PATH, runs the expanded path instead.
  const bool percent = executable.find('%') != std::string::npos;
  std::string line = std::string(percent ? "env " : "") + exec_argument(executable);
  if (!argument.empty()) line += " " + exec_argument(argument);
  return line;
}

// The main group of an entry that runs `item`, without the lines that end it.
Result<std::string> entry_head(const LoginItem& item) {
  if (!item.executable.is_absolute()) return fail("the program's path " + item.executable.string() + " is not absolute");
  const std::string executable = item.executable.string();
  if (auto checked = check_value(executable, "the program's path"); !checked) return fail(checked.error());
  if (auto checked = check_value(item.name, "the program's name"); !checked) return fail(checked.error());

  std::string content = std::string("[") + kGroup + "]\n";
  content += "Type=Application\n";
  content += "Name=" + escape_string(item.name) + "\n";
  content += "Exec=" + exec_line(executable, {}) + "\n";
  if (!item.icon_rgba.empty()) {
    const std::size_t side = item.icon_size;
    if (item.icon_rgba.size() != side * side * 4) {
      return fail("autostart: the icon picture is not " + std::to_string(side) + "x" + std::to_string(side) + " RGBA");
    }
    // The icon is only looks: without it the entry still starts the program at login.
    if (auto icon = install_icon(item)) {
      content += "Icon=" + escape_string(*icon) + "\n";
    } else {
      log::warn(kTarget, "[autostart] the entry goes without an icon: {}", icon.error());
    }
  }
  content += "Terminal=false\n";
  return content;
}

}  // namespace

Result<bool> autostart_is_enabled(const std::string& id) {
  auto path = entry_path(id);
  if (!path) return fail(path.error());
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  ErrorSlot error;
  if (!g_key_file_load_from_file(file.get(), path->c_str(), G_KEY_FILE_NONE, error.out())) {
    if (g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) return false;
    return fail("could not read " + path->string() + ": " + error.message());
  }
  if (!g_key_file_has_group(file.get(), kGroup)) return false;
  return !entry_flag(file.get(), "Hidden", false) && entry_flag(file.get(), "X-GNOME-Autostart-enabled", true);
}

Status autostart_enable(const LoginItem& item) {
  auto path = entry_path(item.id);
  if (!path) return fail(path.error());
  auto content = entry_head(item);
  if (!content) return fail(content.error());
  return write_entry(*path, *content + "X-GNOME-Autostart-enabled=true\n");
}

Status menu_entry_install(const LoginItem& item, const std::vector<EntryAction>& actions) {
  auto path = entry_path(item.id, menu_folder());
  if (!path) return fail(path.error());
  auto content = entry_head(item);
  if (!content) return fail(content.error());
  *content += "Categories=Utility;\n";
  std::string ids;
  std::string groups;
  for (const EntryAction& action : actions) {
    if (action.id.empty() || action.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
      return fail("\"" + action.id + "\" cannot name a desktop action");
    }
    if (auto checked = check_value(action.name, "an action's name"); !checked) return checked;
    if (auto checked = check_value(action.argument, "an action's argument"); !checked) return checked;
    ids += action.id + ";";
    groups += "\n[Desktop Action " + action.id + "]\n";
    groups += "Name=" + escape_string(action.name) + "\n";
    groups += "Exec=" + exec_line(item.executable.string(), action.argument) + "\n";
  }
  if (!ids.empty()) *content += "Actions=" + ids + "\n";
  return write_entry(*path, *content + groups);
}

Status autostart_disable(const std::string& id) {
  auto path = entry_path(id);
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail("could not remove " + path->string() + ": " + errno_text(errno));
  }
  return {};
}

Result<std::filesystem::path> running_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("could not find the running program: " + error.message());
  // After an upgrade the kernel still names the replaced file, marked " (deleted)"; an entry
  // pointing there would start nothing.
  if (!std::filesystem::exists(path, error)) return fail("the running program's file " + path.string() + " no longer exists");
  return path;
}

}  // namespace quorel::platform
